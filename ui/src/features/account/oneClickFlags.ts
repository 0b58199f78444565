// Auto-connect stays off for an account made in one click until its user has
// connected once by hand. The flags are written before the login is stored:
// the route guard moves to the connection screen as soon as it is, and an
// earlier user's "connected once" (it survives a sign-out) must not let
// auto-connect fire there before the welcome clears it.
import { localGet, localRemove, localSet, otherLocalKeys } from "../../shared/storage";

const { manualDisabled, hasConnectedOnce } = otherLocalKeys;

/** Marks the new account; the returned function puts the flags back as they were (when storing the login failed). */
export function markOneClickAccount(): () => void {
  const before = [
    [hasConnectedOnce, localGet(hasConnectedOnce)],
    [manualDisabled, localGet(manualDisabled)],
  ] as const;
  localSet(hasConnectedOnce, "0");
  localSet(manualDisabled, "1");
  return () => {
    for (const [key, value] of before) {
      if (value === null) localRemove(key);
      else localSet(key, value);
    }
  };
}
