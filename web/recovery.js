// The recovery window's page: says why the start failed and offers to restore a backup.
import "/palisor.js";
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Palisor couldn't open your data";
root.append(heading);
const hint = document.createElement("p");
hint.textContent = "Choose a backup file to restore, or quit and contact support.";
root.append(hint);
