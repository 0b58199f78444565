// The web view's local storage. It may be disabled or full: a read that throws
// counts as an absent key, a write or removal that throws is skipped.

export function localGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function localSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // skipped: browser storage is best effort
  }
}

export function localRemove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // skipped: browser storage is best effort
  }
}

/** A write that reports its failure, for sequences that stop at the first one. */
export function localSetOrThrow(key: string, value: string): void {
  window.localStorage.setItem(key, value);
}

export function localRemoveOrThrow(key: string): void {
  window.localStorage.removeItem(key);
}
