import { AUTH_CHANGED_EVENT, SELECTED_SERVER_EVENT } from "./keys";

export function announceAuthChanged(): void {
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}

export function announceSelectedServer(): void {
  window.dispatchEvent(new Event(SELECTED_SERVER_EVENT));
}
