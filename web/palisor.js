// The page side of the desktop window: commands are POSTed to ipc://localhost/<name> with a JSON
// body (or raw bytes) and answered in the response; events arrive through window.__palisorEvent,
// which the shell calls with the event's name and payload.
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

// Calls a command; resolves with its result, rejects with its error value. `args` is an object of
// arguments, or a Uint8Array / ArrayBuffer sent as the raw body; `headers` go along as they are.
export async function invoke(command, args = {}, { headers = {} } = {}) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
  const response = await fetch(`ipc://localhost/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { ...headers, "Content-Type": raw ? "application/octet-stream" : "application/json" },
    body: raw ? args : JSON.stringify(args),
  });
  const text = await response.text();
  const value = response.headers.get("Content-Type")?.startsWith("application/json") ? JSON.parse(text) : text;
  if (!response.ok) throw value;
  return value;
}

// Calls `listener` with {event, payload} for each event of that name; answers the function that
// stops it.
export function listen(name, listener) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(listener);
  return () => listeners.get(name)?.delete(listener);
}
