// The page side of the desktop window: commands are POSTed to ipc://localhost/<name> with a JSON
// body (or raw bytes) and answered in the response; the shell's own operations (dialogs, files,
// opening a URL, windows, printing) are POSTed to ipc://localhost/shell/<op>; events arrive
// through window.__palisorEvent, which the shell calls with the event's name and payload.
const listeners = new Map();

Object.defineProperty(window, "__palisorEvent", {
  value(name, payload) {
    for (const listener of listeners.get(name) ?? []) {
      try {
        listener({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  },
  writable: false,
  configurable: false,
});

// A response's JSON value (or its text): the result, thrown when the shell answered an error.
async function answerOf(response) {
  const text = await response.text();
  const value = response.headers.get("Content-Type")?.startsWith("application/json") ? JSON.parse(text) : text;
  if (!response.ok) throw value;
  return value;
}

// Calls a command; resolves with its result, rejects with its error value. `args` is an object of
// arguments, or a Uint8Array / ArrayBuffer sent as the raw body; `headers` go along as they are.
export async function invoke(command, args = {}, { headers = {} } = {}) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
  const response = await fetch(`ipc://localhost/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { ...headers, "Content-Type": raw ? "application/octet-stream" : "application/json" },
    body: raw ? args : JSON.stringify(args),
  });
  return answerOf(response);
}

// Calls one of the shell's own operations ("dialog.open", "fs.read_text_file", …) with an object
// of arguments; resolves with its result (a dialog's once the user closed it), rejects with the
// shell's refusal or failure text.
export async function shellOp(op, args = {}) {
  const response = await fetch(`ipc://localhost/shell/${encodeURIComponent(op)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return answerOf(response);
}

// Calls `listener` with {event, payload} for each event of that name; answers the function that
// stops it.
export function listen(name, listener) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(listener);
  return () => listeners.get(name)?.delete(listener);
}
