import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { useNavigate } from "react-router";
import { inShell } from "../../shared/bridge";
import { getAccountNumber, getAutoConnect, getDeviceName, setAutoConnect } from "../../shared/storage";
import { ScreenFrame } from "../../shared/ui";
import { useConnection } from "../connection/ConnectionProvider";
import { ensureNotificationPermission, notificationsEnabled, setNotificationsEnabled } from "../notifications";
import { useSubscription } from "../subscription";
import { changeKillSwitch, killSwitchChange, readKillSwitch, restartAtWelcome, signOut } from "./ProfileScreenActions";
import {
  accountNumberForCopy,
  formatAccountNumber,
  formatEndDate,
  killSwitchFailedText,
  showsKillSwitch,
  signOutKeptText,
  signOutStoppedText,
  subscriptionDisplay,
} from "./ProfileScreenDisplay";
import "./ProfileScreen.css";
import { copyText } from "../../shared/clipboard";
import { Switch } from "./Switch";

const COPIED_TIP_MS = 2_000;

function SettingRow({ name, alt, hint, children }: { name: string; alt: string; hint?: string; children: React.ReactNode }) {
  return (
    <div className="profile-setting" data-setting={name}>
      <div className="profile-setting__label">
        <img src="/icons/network.svg" alt={alt} />
        <div>
          <p className="profile-setting__name">{name}</p>
          {hint ? <p className="profile-setting__hint">{hint}</p> : null}
        </div>
      </div>
      {children}
    </div>
  );
}

export function ProfileScreen() {
  const navigate = useNavigate();
  const { subscription } = useSubscription();
  const { controller } = useConnection();
  const [logoutOpen, setLogoutOpen] = useState(false);
  const [autoConnect, setAutoConnectShown] = useState(true);
  const [killSwitch, setKillSwitch] = useState(false);
  const [killSwitchBusy, setKillSwitchBusy] = useState(false);
  const [notifications, setNotifications] = useState(true);
  const [accountNumber, setAccountNumber] = useState<string | null>(null);
  const [deviceName, setDeviceName] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const mounted = useRef(true);
  const tipTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Read once: these values are not followed while the screen stays open.
  useEffect(() => {
    mounted.current = true;
    void (async () => {
      const number = await getAccountNumber();
      const device = await getDeviceName();
      const auto = await getAutoConnect();
      if (!mounted.current) return;
      setAccountNumber(number);
      setDeviceName(device);
      setAutoConnectShown(auto ?? true);
      setNotifications(notificationsEnabled());
      if (!inShell) return;
      // A change asked for on an earlier showing of this screen is still on its way: follow it.
      const running = killSwitchChange();
      if (running) {
        setKillSwitch(running.on);
        setKillSwitchBusy(true);
        const outcome = await running.outcome;
        if (!mounted.current) return;
        setKillSwitch(outcome.on);
        setKillSwitchBusy(false);
        return;
      }
      const on = await readKillSwitch();
      if (mounted.current && killSwitchChange() === null) setKillSwitch(on ?? false);
    })();
    return () => {
      mounted.current = false;
      clearTimeout(tipTimer.current);
    };
  }, []);

  const toggleAutoConnect = () => {
    const next = !autoConnect;
    setAutoConnectShown(next);
    void setAutoConnect(next);
  };

  const toggleNotifications = () => {
    const next = !notifications;
    setNotificationsEnabled(next);
    setNotifications(next);
    if (next) ensureNotificationPermission().catch((e) => console.error("Notification permission error:", e));
  };

  // One change at a time: clicks while the engine works are ignored, and the
  // switch then shows the state the engine reports.
  const toggleKillSwitch = useCallback(async () => {
    if (killSwitchChange() !== null) return;
    const next = !killSwitch;
    setKillSwitch(next);
    if (!inShell) return;
    const running = changeKillSwitch(next);
    if (running === null) return;
    setKillSwitchBusy(true);
    try {
      const outcome = await running;
      // Drawn before the alert opens: the alert holds the page, and the
      // switch must show the engine's state meanwhile, not the one asked for.
      if (mounted.current) flushSync(() => setKillSwitch(outcome.on));
      if ("error" in outcome) window.alert(killSwitchFailedText(outcome.error));
    } finally {
      if (mounted.current) setKillSwitchBusy(false);
    }
  }, [killSwitch]);

  const copy = async (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (!accountNumber) return;
    if (!(await copyText(accountNumberForCopy(accountNumber))) || !mounted.current) return;
    setCopied(true);
    clearTimeout(tipTimer.current);
    tipTimer.current = setTimeout(() => setCopied(false), COPIED_TIP_MS);
  };

  const logOut = async () => {
    const outcome = await signOut(controller.disconnectForRestart, restartAtWelcome);
    if (outcome.signedOut || !mounted.current) return;
    // As with the switch itself: the screen shows where things stand before the alert holds it.
    flushSync(() => {
      setLogoutOpen(false);
      if (outcome.why === "login kept") {
        if (outcome.killSwitch !== null) setKillSwitch(outcome.killSwitch);
      } else setKillSwitch(true);
    });
    window.alert(outcome.why === "login kept" ? signOutKeptText : signOutStoppedText(outcome.error));
  };

  const shown = subscriptionDisplay(subscription?.days_remaining);
  const endDate = formatEndDate(subscription?.expires_at);

  return (
    <ScreenFrame title="Profile" onBack={() => navigate("/dashboard")}>
      <div className="profile">
        <div className="profile__scroll">
          <div className="profile__column">
            <section className="profile-card" aria-label="Account">
              <div className="profile-account__row">
                <div>
                  <p className="profile-caption profile-caption--gap">Account Name / Number</p>
                  <p className="profile-account__number" data-testid="account-number">
                    {formatAccountNumber(accountNumber)}
                  </p>
                </div>
                {accountNumber ? (
                  <div className="profile-copy">
                    {copied ? (
                      <span className="profile-copy__tip" role="status">
                        Copied!
                      </span>
                    ) : null}
                    <button type="button" className="profile-copy__button" onClick={(e) => void copy(e)}>
                      <img src="/icons/copy.svg" alt="Copy" />
                    </button>
                  </div>
                ) : null}
              </div>
              <p className="profile-caption">Device name:</p>
              <p className="profile-account__device">{deviceName || "N/A"}</p>
              <p className="profile-account__devices">
                Available for <span className="profile-account__count">6</span> devices
              </p>
            </section>

            <section className="profile-card" aria-label="Subscription">
              <div className="profile-subscription__row">
                <span className="profile-subscription__caption">Subscription</span>
                <span className={`profile-chip profile-chip--${shown.chip}`} data-chip={shown.chip}>
                  {shown.label}
                </span>
              </div>
              <div className="profile-subscription__row profile-subscription__row--gap">
                <span className="profile-subscription__main">{shown.main}</span>
                <span className="profile-subscription__date">{endDate}</span>
              </div>
            </section>
          </div>

          <section className="profile-settings" aria-label="Settings">
            <SettingRow name="Auto connect" alt="Network">
              <Switch on={autoConnect} label="Auto connect" onClick={toggleAutoConnect} />
            </SettingRow>
            {showsKillSwitch(navigator.userAgent) ? (
              <SettingRow name="Kill switch" alt="Kill switch" hint="Blocks internet when VPN is down.">
                <Switch on={killSwitch} busy={killSwitchBusy} label="Kill switch" onClick={() => void toggleKillSwitch()} />
              </SettingRow>
            ) : null}
            <SettingRow name="Notifications" alt="Notifications">
              <Switch on={notifications} label="Notifications" onClick={toggleNotifications} />
            </SettingRow>
            <button type="button" className="profile-logout" onClick={() => setLogoutOpen(true)}>
              <img src="/icons/logout.svg" alt="Logout" />
              <span>Logout</span>
            </button>
          </section>
        </div>

        {logoutOpen ? (
          <div className="profile-dialog" role="dialog" aria-modal="true" aria-labelledby="profile-dialog-title">
            <div className="profile-dialog__card">
              <img className="profile-dialog__icon" src="/icons/logout.svg" alt="Logout" />
              <h2 id="profile-dialog-title" className="profile-dialog__title">
                Log out
              </h2>
              <p className="profile-dialog__question">Are you sure you want to log out?</p>
              <div className="profile-dialog__actions">
                <button type="button" className="profile-dialog__cancel" onClick={() => setLogoutOpen(false)}>
                  Cancel
                </button>
                <button type="button" className="profile-dialog__confirm" onClick={() => void logOut()}>
                  Log out
                </button>
              </div>
            </div>
          </div>
        ) : null}
      </div>
    </ScreenFrame>
  );
}
