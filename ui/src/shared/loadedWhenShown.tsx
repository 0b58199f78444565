import { lazy, Suspense, type ComponentType } from "react";

/**
 * A component whose code is fetched the first time it is shown, so that the
 * page's start does without it. Until it has come it draws nothing.
 */
export function loadedWhenShown<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Loaded = lazy(() => load().then((component) => ({ default: component })));
  return function LoadedWhenShown(props: P) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}
