// The main window's page: shows the program's name and version while the front end is not bundled.
import "/palisor.js";
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Palisor";
root.append(heading);
const status = document.createElement("p");
status.textContent = "Behavioral observation and data collection";
root.append(status);
