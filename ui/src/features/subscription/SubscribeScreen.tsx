import { useState, type SyntheticEvent } from "react";
import { useNavigate } from "react-router";
import SlickSlider from "react-slick";
import "slick-carousel/slick/slick.css";
import { siteUrl } from "../../config";
import { PillButton, ScreenFrame } from "../../shared/ui";
import {
  DEFAULT_PLAN,
  avatarImage,
  carouselSettings,
  fallbackAvatarImage,
  plans,
  sellingPoints,
  testimonials,
  type PlanId,
} from "./plans";
import "./SubscribeScreen.css";

// The package is CommonJS: depending on the bundler its default export arrives wrapped once more.
const Slider = ((SlickSlider as unknown as { default?: typeof SlickSlider }).default ?? SlickSlider) as typeof SlickSlider;

function PlanCard({ title, price, highlighted, onClick }: { title: string; price: string; highlighted: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={highlighted ? "plan-card plan-card--chosen" : "plan-card"}
      aria-pressed={highlighted}
      onClick={onClick}
    >
      <span className="plan-card__title">{title}</span>
      <span className="plan-card__price">{price}</span>
    </button>
  );
}

function FeatureCard({ image, title, text }: { image: string; title: string; text: string }) {
  return (
    <div className="feature-card">
      <div className="feature-card__image">
        <img src={image} alt="Checkmark" />
      </div>
      <p className="feature-card__title">{title}</p>
      <p className="feature-card__text">{text}</p>
    </div>
  );
}

function useFallbackOnce(fallback: string) {
  return (e: SyntheticEvent<HTMLImageElement>) => {
    const img = e.currentTarget;
    if (img.src !== fallback) img.src = fallback;
  };
}

function TestimonialCard({ text, name, company, initials }: { text: string; name: string; company: string; initials: string }) {
  const onAvatarError = useFallbackOnce(fallbackAvatarImage(name));
  return (
    <div className="testimonial">
      <div className="testimonial__card">
        <img
          className="testimonial__quote"
          src="/icons/arrows.svg"
          alt="Quote"
          onError={(e) => (e.currentTarget.style.display = "none")}
        />
        <p className="testimonial__text">{text}</p>
        <div className="testimonial__person">
          <img className="testimonial__avatar" src={avatarImage(initials)} alt={name} onError={onAvatarError} />
          <div>
            <p className="testimonial__name">{name}</p>
            <p className="testimonial__company">{company}</p>
          </div>
        </div>
      </div>
    </div>
  );
}

/** Opens the provider's site in a window of its own that cannot reach back into this page. */
function openSite() {
  window.open(siteUrl, "_blank", "noopener,noreferrer");
}

export function SubscribeScreen() {
  const navigate = useNavigate();
  // Every visit starts on the yearly plan; nothing is stored.
  const [plan, setPlan] = useState<PlanId>(DEFAULT_PLAN);
  return (
    <ScreenFrame onBack={() => navigate("/dashboard")}>
      <div className="plans">
        <h2 className="plans__heading">Select your VPN plan</h2>
        <div className="plans__column">
          <div className="plans__cards">
            {plans.map((p) => (
              <PlanCard key={p.id} title={p.title} price={p.price} highlighted={plan === p.id} onClick={() => setPlan(p.id)} />
            ))}
          </div>
          <PillButton fullWidth onClick={openSite}>
            Subscribe
          </PillButton>
          <div className="plans__features">
            <div className="plans__pitch">
              Secure your online <br />
              privacy with<span className="plans__accent"> Quelmar VPN</span>
            </div>
            {sellingPoints.map((s) => (
              <FeatureCard key={s.title} image={s.image} title={s.title} text={s.text} />
            ))}
          </div>
        </div>
        <div className="plans__testimonials">
          <h2 className="plans__testimonials-heading">Testimonials</h2>
          <div className="plans__carousel">
            <Slider {...carouselSettings}>
              {testimonials.map((t) => (
                <TestimonialCard key={t.id} text={t.text} name={t.name} company={t.company} initials={t.initials} />
              ))}
            </Slider>
          </div>
        </div>
        <PillButton fullWidth className="plans__subscribe-again" onClick={openSite}>
          Subscribe
        </PillButton>
      </div>
    </ScreenFrame>
  );
}
