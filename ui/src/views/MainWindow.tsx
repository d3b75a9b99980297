import { useComputed } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { createMainStore, type MainStore } from "../mainStore";
import { MainView } from "./MainView";
import { SignInView } from "./SignInView";

/** The main window: "Loading..." until the first user refresh, then sign-in or the main view. */
export function MainWindow({ store: given }: { store?: MainStore }) {
  const store = useMemo(() => given ?? createMainStore(), [given]);
  useEffect(() => {
    void store.start();
    return () => store.dispose();
  }, [store]);

  // Read only whether a user is held: a changed record re-renders the parts that show it.
  const signedIn = useComputed(() => store.user.value !== null);
  if (store.loading.value) return <div class="loading">Loading...</div>;
  if (!signedIn.value) return <SignInView onSignedIn={store.signedIn} />;
  return <MainView store={store} />;
}
