import { useLocation } from "react-router";

/**
 * The route a path names: the routes also match it with trailing slashes
 * ("/profile/"), and everything that looks at the path must see one route.
 */
export function routePath(pathname: string): string {
  const trimmed = pathname.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

/** The current route's path, as `routePath` gives it. */
export function useRoutePath(): string {
  return routePath(useLocation().pathname);
}
