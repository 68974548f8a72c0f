// The shell's test page: shows the core's view state and its events, through the injected bridge.
const root = document.getElementById("root");

function el(tag, attrs = {}, text) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

const main = el("main");
const header = el("header");
header.append(el("img", { src: "/app-icon.svg", alt: "" }), el("h1", {}, "Vorlanthe"));
const stateLine = el("div", { class: "state", id: "connection-state" }, "Loading...");
const nameLabel = el("label", { for: "device-name" }, "Device Name");
const nameInput = el("input", { id: "device-name", type: "text" });
const idLine = el("div", { id: "device-id" });
const events = el("ul", { id: "events" });
main.append(header, stateLine, nameLabel, nameInput, idLine, events);
root.append(main);

function show(view) {
  stateLine.textContent = `Connection: ${view.connection_state}`;
  idLine.textContent = `ID · ${view.config.device_id}`;
}

const host = window.__VORLANTHE__;
if (!host) {
  stateLine.textContent = "Browser Preview";
} else {
  host.invoke("get_state").then((view) => {
    show(view);
    nameInput.value = view.config.device_name;
  }, (error) => {
    stateLine.textContent = String(error);
    stateLine.classList.add("error");
  });
  host.listen("bridge-state", (view) => show(view));
  host.listen("bridge-activity", (entry) => {
    events.prepend(el("li", {}, `${entry.kind}: ${entry.message}`));
  });
}
