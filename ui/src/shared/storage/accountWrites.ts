// From the start of a sign-out to the next sign-in nothing of the account is
// written back. Screens keep reading while the login goes, and a read or a
// reply may be answered only after its removal: none of them may leave a
// trace of the account behind (the auto-connect default, the home cache).
let open = true;

export function closeAccountWrites(): void {
  open = false;
}

export function openAccountWrites(): void {
  open = true;
}

export function accountWritesOpen(): boolean {
  return open;
}
