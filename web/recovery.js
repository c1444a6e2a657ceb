// The recovery window's page: says why the start failed and, where a backup can help, restores one
// with the recovery commands: choose the file (the shell's open dialog), see its preview (give the
// passphrase first when the file asks for one), confirm; the program then opens its main window.
// Every refusal's text is shown on the page.
import { invoke, shellOp } from "/palisor.js";

const $ = (id) => document.getElementById(id);
const controls = ["choose", "passphrase", "unlock-button", "confirm", "quit"];
let token = null; // the restore staged by the last preview or unlock
let snapshotsDir = ""; // the folder of the program's own backups, where the file chooser starts

const firstControl = () => ($("choose").hidden ? $("quit") : $("choose"));
const textOf = (error) => (typeof error === "string" ? error : error?.message ?? String(error));
const counted = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

function showError(error) {
  $("error").textContent = error == null ? "" : textOf(error);
  $("error").hidden = error == null;
}

function setBusy(busy, status = "") {
  for (const id of controls) $(id).disabled = busy;
  $("status").textContent = status;
}

// Drops the staged restore; the chosen file's name stays in view unless `file` is false.
function forgetChoice({ file = false } = {}) {
  token = null;
  $("passphrase").value = "";
  for (const id of ["unlock", "preview"]) $(id).hidden = true;
  if (!file) $("file").hidden = true;
}

// The start-up failure record: its title and message, and whether a restore is offered.
function showFailure(record) {
  $("title").textContent = record.title;
  $("message").textContent = record.message;
  if (typeof record.snapshotsDir === "string") snapshotsDir = record.snapshotsDir;
  offerRestore(record.restoreMayHelp === true);
}

function offerRestore(offered) {
  $("choose").hidden = !offered;
  $("restore").hidden = !offered;
  if (!offered) forgetChoice();
}

function showPreview(preview) {
  token = preview.token;
  $("unlock").hidden = true;
  $("preview-text").textContent =
    `This backup holds ${counted(preview.studentCount, "student")} and ${counted(preview.sessionCount, "session")}. ` +
    "Restoring it replaces the records Palisor could not open; that file is set aside first.";
  $("preview").hidden = false;
  $("confirm").focus();
}

async function choose() {
  showError(null);
  let path;
  try {
    const start = snapshotsDir === "" ? {} : { defaultPath: snapshotsDir };
    path = await shellOp("dialog.open", { title: "Choose a backup file", ...start });
  } catch (error) {
    return showError(error);
  }
  if (path == null) return; // dismissed: the page stays as it was
  forgetChoice({ file: true });
  $("file").textContent = `Backup file: ${path}`;
  $("file").hidden = false;
  setBusy(true, "Opening the backup…");
  try {
    const preview = await invoke("startup_preview_restore", { path });
    setBusy(false);
    showPreview(preview);
  } catch (error) {
    setBusy(false);
    if (error?.kind === "passphraseRequired") {
      token = error.token;
      $("unlock-message").textContent = error.message;
      $("unlock").hidden = false;
      $("passphrase").focus();
      return;
    }
    forgetChoice({ file: true });
    showError(error);
    $("choose").focus();
  }
}

async function unlock(event) {
  event.preventDefault();
  const passphrase = $("passphrase").value;
  $("passphrase").value = "";
  showError(null);
  setBusy(true, "Unlocking the backup…");
  try {
    const preview = await invoke("startup_unlock_restore", { token, passphrase });
    setBusy(false);
    showPreview(preview);
  } catch (error) {
    setBusy(false);
    showError(error);
    // A wrong passphrase keeps the staged file for another try.
    if (error?.kind === "cannotOpen") return $("passphrase").focus();
    forgetChoice({ file: true });
    $("choose").focus();
  }
}

async function confirm() {
  showError(null);
  setBusy(true, "Restoring the backup… Keep this window open.");
  try {
    await invoke("startup_confirm_restore", { token });
    $("status").textContent = "The backup is restored. Palisor is opening.";
  } catch (error) {
    setBusy(false);
    forgetChoice();
    if (error?.startup) showFailure(error.startup);
    if (typeof error?.restoreMayHelp === "boolean") offerRestore(error.restoreMayHelp);
    showError(error);
    firstControl().focus();
  }
}

async function quit() {
  try {
    await invoke("startup_quit");
  } catch (error) {
    showError(error);
  }
}

// Tab and Shift+Tab go round the page's controls that can be used now, so no press of Tab leaves
// the page for a stop that shows nothing.
function usableControls() {
  return [...document.querySelectorAll("button, input")].filter(
    (element) => !element.disabled && element.getClientRects().length > 0,
  );
}

document.addEventListener("keydown", (event) => {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const usable = usableControls();
  if (usable.length === 0) return;
  const at = usable.indexOf(document.activeElement);
  const last = usable.length - 1;
  const wraps = at === -1 || (event.shiftKey ? at === 0 : at === last);
  if (!wraps) return; // the page's own order, from one usable control to the next
  event.preventDefault();
  usable[event.shiftKey ? last : 0].focus();
});

$("choose").addEventListener("click", choose);
$("unlock").addEventListener("submit", unlock);
$("confirm").addEventListener("click", confirm);
$("quit").addEventListener("click", quit);

try {
  showFailure(await invoke("startup_failure"));
} catch (error) {
  showError(error);
}
firstControl().focus();
