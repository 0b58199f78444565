import type { ReactNode } from "react";
import { useRoutePath } from "../routePath";
import { screenFrameLook } from "./screenFrameLook";
import "./ScreenFrame.css";

export interface ScreenFrameProps {
  title?: string;
  subtitle?: string;
  icon?: string;
  onBack?: () => void;
  children?: ReactNode;
}

const lookClass = {
  "full-panel": "screen-frame profile-special",
  plans: "screen-frame subscribe-special subscribe-container",
  standard: "screen-frame",
} as const;

function StandardHeader() {
  return (
    <header className="screen-frame__header">
      <div className="screen-frame__brand">
        <span className="screen-frame__logo-tile">
          <img src="/icons/logo.svg" alt="Quelmar VPN Logo" />
        </span>
        <span className="screen-frame__name">Quelmar VPN</span>
      </div>
    </header>
  );
}

const features = [
  { icon: "/icons/world-check2.svg", alt: "Worldwide servers", text: "Worldwide Server!" },
  { icon: "/icons/devices2.svg", alt: "Multi-device compatibility", text: "Multi-device Compatibility!" },
  { icon: "/icons/no-file2.svg", alt: "No logging", text: "No Logging" },
];

function PlansHeader() {
  return (
    <header className="plans-header">
      <div className="plans-header__brand">
        <img src="/icons/logo.svg" alt="Quelmar VPN Logo" />
        <span className="plans-header__name">Quelmar VPN</span>
      </div>
      <div className="plans-header__pitch">
        <h2 className="plans-header__heading">Get started with Quelmar VPN!</h2>
        <ul className="plans-header__features">
          {features.map((f) => (
            <li key={f.text}>
              <img src={f.icon} alt={f.alt} />
              <span>{f.text}</span>
            </li>
          ))}
        </ul>
      </div>
    </header>
  );
}

/** The frame of every screen but the connection screen: brand above, sheet below. */
export function ScreenFrame({ title, subtitle, icon, onBack, children }: ScreenFrameProps) {
  const pathname = useRoutePath();
  const look = screenFrameLook(pathname);
  return (
    <div className={lookClass[look]} data-look={look} data-route={pathname}>
      {look === "plans" ? <PlansHeader /> : <StandardHeader />}
      <section className="screen-frame__sheet">
        <div className="screen-frame__title-block">
          {onBack ? (
            <button type="button" className="back-btn" onClick={onBack}>
              <img src="/icons/back.svg" alt="Back" />
            </button>
          ) : null}
          <div className="screen-frame__text">
            {icon ? <img className="screen-frame__icon" src={icon} alt="Icon" /> : null}
            {title ? <h1 className="screen-frame__title">{title}</h1> : null}
            {subtitle ? <p className="screen-frame__subtitle">{subtitle}</p> : null}
          </div>
        </div>
        {children}
      </section>
    </div>
  );
}
