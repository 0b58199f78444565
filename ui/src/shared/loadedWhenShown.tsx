import { Component, lazy, Suspense, useState, type ComponentType, type ReactNode } from "react";

export const LOAD_FAILED_TEXT = "This part of the window could not be loaded.";
export const TRY_AGAIN_TEXT = "Try again";

/** Keeps a failed load inside its own frame: the rest of the page, the connection above all, goes on. */
class LoadFailure extends Component<{ children: ReactNode; onRetry(): void }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(e: unknown) {
    console.error("Loading a part of the window failed:", e);
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="load-failed" role="alert">
        <p className="load-failed__text">{LOAD_FAILED_TEXT}</p>
        <button
          type="button"
          className="load-failed__retry"
          onClick={() => {
            this.props.onRetry();
            this.setState({ failed: false });
          }}
        >
          {TRY_AGAIN_TEXT}
        </button>
      </div>
    );
  }
}

/**
 * A component whose code is fetched the first time it is shown, so that the
 * page's start does without it. Until it has come it draws nothing; when its
 * code cannot be fetched it says so, with a way to fetch it again.
 */
export function loadedWhenShown<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const fetchIt = () => lazy(() => load().then((component) => ({ default: component })));
  // A failed fetch stays failed in its lazy component: a retry needs a new one.
  let Loaded = fetchIt();
  return function LoadedWhenShown(props: P) {
    const [, setTries] = useState(0);
    return (
      <LoadFailure
        onRetry={() => {
          Loaded = fetchIt();
          setTries((n) => n + 1);
        }}
      >
        <Suspense fallback={null}>
          <Loaded {...props} />
        </Suspense>
      </LoadFailure>
    );
  };
}
