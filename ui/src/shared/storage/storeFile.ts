// The store add-on's file. It is opened once per page, at the first step that
// needs it; a failed open is remembered too, so that every later step fails at
// once and its operation takes the browser-storage branch instead.
import { store, type Json } from "../bridge";
import { STORE_FILE } from "./keys";

let opening: Promise<number> | null = null;

function openStore(): Promise<number> {
  // The add-on never saves on its own: every change below is followed by an
  // explicit save.
  opening ??= store.load(STORE_FILE);
  return opening;
}

/** The value of a member, or undefined when the file has none. */
export async function storeGet(key: string): Promise<Json | undefined> {
  const rid = await openStore();
  const [value, exists] = await store.get(rid, key);
  return exists ? value : undefined;
}

/** Sets members, then deletes members, in order, then saves the file once. */
export async function storeUpdate(sets: [string, Json][], deletes: readonly string[] = []): Promise<void> {
  const rid = await openStore();
  for (const [key, value] of sets) await store.set(rid, key, value);
  for (const key of deletes) await store.delete(rid, key);
  await store.save(rid);
}

export function warnStoreFile(error: unknown): void {
  console.warn("Store file unavailable, falling back:", error);
}
