// Exercises the command bridge and the event channel from inside the real
// web view. Every check writes "probe: <name>: ok" or "probe: <name>: FAIL …"
// into the installer's log through the log command; the end-to-end test
// reads them there. Events that arrive while the native side is blocked (the
// close) can only be seen on the console, which the probe program prints.
const bridge = window.__KORVEL__;
const results = document.getElementById("results");

function log(message, location) {
  const args = { level: 3, message };
  if (location) {
    args.location = location;
  }
  return bridge.invoke("plugin:log|log", args);
}

async function check(name, body) {
  let verdict;
  try {
    const detail = await body();
    verdict = detail === true ? "ok" : `FAIL ${JSON.stringify(detail)}`;
  } catch (e) {
    verdict = `FAIL threw ${JSON.stringify(e && e.message ? e.message : e)}`;
  }
  const li = document.createElement("li");
  li.textContent = `${name}: ${verdict}`;
  if (verdict !== "ok") {
    li.className = "fail";
  }
  results.appendChild(li);
  await log(`probe: ${name}: ${verdict}`);
}

async function rejection(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e };
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function rejectedWith(promise, pattern) {
  const r = await rejection(promise);
  return typeof r.rejected === "string" && pattern.test(r.rejected) ? true : r;
}

async function run() {
  await check("app name", async () => (await bridge.invoke("plugin:app|name")) === "KorvelInstaller" || "wrong");
  await check("app version", async () => (await bridge.invoke("plugin:app|version")) === "1.0.0" || "wrong");
  await check("window title", async () => {
    const title = await bridge.invoke("plugin:window|title");
    return title === "柯韦下载器" || title;
  });
  await check("inner size", async () => {
    const size = await bridge.invoke("plugin:window|inner_size");
    return (size.width === 900 && size.height === 640) || size;
  });
  await check("set_title refused", () =>
    rejectedWith(bridge.invoke("plugin:window|set_title", { value: "x" }), /not allowed/));
  await check("ungranted plugin refused", () =>
    rejectedWith(bridge.invoke("plugin:fs|read_file", { path: "/etc/passwd" }), /not allowed/));
  await check("open file url refused", () =>
    rejectedWith(bridge.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }), /Not allowed/));
  await check("open ftp url refused", () =>
    rejectedWith(bridge.invoke("plugin:opener|open_url", { url: "ftp://example.com/x" }), /Not allowed/));
  for (const name of ["no_such_command", "Download_App_And_Install", "export_logs ", "GET_DEVICE_ID"]) {
    await check(`unknown ${JSON.stringify(name)}`, () => rejectedWith(bridge.invoke(name), /not found/));
  }
  await check("device id without ioreg", () =>
    rejectedWith(bridge.invoke("get_device_id"), /^Failed to get device ID: /));
  await check("download answers its failure", () => rejectedWith(bridge.invoke("download_app_and_install"), /./));
  await check("log with location", async () => (await log("probe: located line", "probe.js:42")) === null || "x");
  await check("debug log accepted", async () =>
    (await bridge.invoke("plugin:log|log", { level: 2, message: "probe: debug line" })) === null || "x");
  await check("bad log level refused", () =>
    rejectedWith(bridge.invoke("plugin:log|log", { level: 9, message: "x" }), /level/));

  await check("event round trip", async () => {
    // Native code is the only sender; a log line makes it send a record.
    const got = [];
    const id = await bridge.listen("log://record", (e) => got.push(e));
    const heard = (text) => got.some((e) => e.payload.message.endsWith(text));
    await log("probe: heard line");
    for (let i = 0; i < 100 && !heard("probe: heard line"); i++) {
      await sleep(50);
    }
    await bridge.unlisten("log://record", id);
    await log("probe: unheard line");
    await sleep(300);
    const shaped = got.every((e) => e.event === "log://record" && e.id === id);
    return (shaped && heard("probe: heard line") && !heard("probe: unheard line")) || got;
  });

  await check("log records reach the page", async () => {
    const records = [];
    await bridge.listen("log://record", (e) => records.push(e.payload));
    await log("probe: record line");
    const seen = () => records.find((r) => r.message.endsWith("[webview] probe: record line"));
    for (let i = 0; i < 100 && !seen(); i++) {
      await sleep(50);
    }
    const r = seen();
    return (r && r.level === 3 && /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]/.test(r.message)) || records;
  });

  await bridge.listen("app-closing", (e) => {
    console.log(`probe: app-closing ${JSON.stringify(e.payload)}`);
  });
  await log("probe: done");

  // Last, the save dialog of the log export, twice: the test cancels the
  // first and accepts the proposed file in the second.
  for (const round of [1, 2]) {
    const exported = await rejection(bridge.invoke("export_logs"));
    await log(`probe: export ${round} answered ${JSON.stringify(exported)}`);
  }

  // window.confirm and window.alert open native dialogs; the test answers
  // the confirmations with Return, then Escape, and dismisses the alert.
  for (const round of [1, 2]) {
    const answer = await window.confirm(`probe confirm ${round}`);
    await log(`probe: confirm ${round} answered ${JSON.stringify(answer)}`);
  }
  window.alert("probe alert");
  await log("probe: alert shown");
}

run();
