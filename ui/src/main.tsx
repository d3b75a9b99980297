import { render } from "preact";
import "./styles.css";
import { App } from "./views/App";

async function boot() {
  // Development aid only: `?mock=1` on the dev server, or the "mock" build of `npm run preview`,
  // starts a fake core in the page. Production builds contain neither branch.
  if (import.meta.env.VITE_KELVORA_MOCK === "1" || import.meta.env.DEV) {
    const query = new URLSearchParams(location.search);
    if (import.meta.env.VITE_KELVORA_MOCK === "1" || query.has("mock")) {
      const { installMock } = await import("./dev/mock");
      installMock(query);
    }
  }
  render(<App path={location.pathname} />, document.getElementById("app")!);
}

void boot();
