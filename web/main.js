// The main window's page: shows the program's name and version while the front end is not bundled,
// and answers the program's exit request ("app-exit-requested", from Exit in the menu or Ctrl+Q)
// at once: it acknowledges the request and quits, as the page has nothing to save.
import { invoke, listen } from "/palisor.js";

listen("app-exit-requested", async () => {
  try {
    await invoke("ack_exit_request");
    await invoke("quit_app", { install: false });
  } catch (error) {
    console.error(error);
  }
});

const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Palisor";
root.append(heading);
const status = document.createElement("p");
status.textContent = "Behavioral observation and data collection";
root.append(status);
