import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { logError } from "../log";
import { IdleView } from "./IdleView";
import { MainWindow } from "./MainWindow";
import { QuitView } from "./QuitView";

/** "Version: v3.5.12" at the bottom right of every window, once the shell answers. */
export function VersionLabel() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("app:version").then(
      (v) => setVersion(String(v)),
      (err: unknown) => logError("Failed to read the version", err),
    );
  }, []);
  return version === null ? null : <div class="version-label">Version: v{version}</div>;
}

/** The view for the window's path; any other path shows only the version label. */
export function viewForPath(path: string) {
  switch (path) {
    case "/":
      return <MainWindow />;
    case "/idle":
      return <IdleView />;
    case "/quit":
      return <QuitView />;
    default:
      return null;
  }
}

export function App({ path }: { path: string }) {
  return (
    <>
      {viewForPath(path)}
      <VersionLabel />
    </>
  );
}
