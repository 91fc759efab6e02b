// The dashboard in Debian's chromium, headless, driven through its DevTools
// protocol by puppeteer-core: the checks a person at the cafe's counter
// would make. Run by the browser end-to-end test against the real service:
//   node dashboard_check.js '{"url": "...", "screenshot": "...", ...}'
// Options: url (the page), screenshot (PNG to write), attentionSn (a state-1
// order to confirm now), searchSn (an order to find), markupSn (an order
// whose text is markup), hiddenCard (a full card number the page must never
// show), orderRoutes (false: the service has no /orders yet, only the
// health, chart and language checks run). Exit 0 when every check held;
// each failure is printed on its own line.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const CHROMIUM = "/usr/bin/chromium";
const WAIT_MS = 30000;

const options = JSON.parse(process.argv[2] ?? "{}");
const failures = [];
const problems = [];  // console errors, page errors, policy violations

function check(condition, what) {
  if (!condition) failures.push(what);
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
}

function chromiumArguments(profile) {
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`,
  ];
  // Chromium's sandbox cannot start for root; any other user keeps it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return args;
}

// Without the order routes, the page's own reads of them answer 404, which
// the browser reports as a failed resource: only those are expected then.
function expectedProblem(message, url) {
  return options.orderRoutes === false && /\/orders(\?|\/|\.csv|$)/.test(url ?? "") &&
    /status of 404/.test(message);
}

function watch(page) {
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const url = message.location()?.url;
    if (!expectedProblem(message.text(), url)) problems.push(`console: ${message.text()} (${url ?? ""})`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
}

async function openPage(browser) {
  const page = await browser.newPage();
  watch(page);
  await page.exposeFunction("reportViolation", (text) => problems.push(`policy violation: ${text}`));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.reportViolation(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.setViewport({ width: 1280, height: 900 });
  return page;
}

// Waits for a pass of the page's refresh after the one counted now.
async function nextRefresh(page) {
  const seen = await page.$eval("body", (body) => Number(body.dataset.refreshed ?? 0));
  await page.waitForFunction((count) => Number(document.body.dataset.refreshed ?? 0) > count,
    { timeout: WAIT_MS }, seen);
}

async function textOf(page, selector) {
  return page.$eval(selector, (node) => node.textContent.trim()).catch(() => null);
}

async function checkHealth(page) {
  check(await page.$("#tile-link.up") !== null, "the relay link tile shows the link up");
  check(await page.$("#tile-billing.up") !== null, "the billing platform tile shows it up");
  check(await page.$(".tile.down") === null, "no tile is red");
  check(await textOf(page, "#tile-link h3") === "中继连接", "tile labels are Chinese");
  check(await page.$eval("html", (html) => html.lang) === "zh-CN", "the page says it is Chinese");
  const status = await page.evaluate(() => fetch("/status").then((r) => r.json()));
  check(await page.$("#chart svg") !== null, "the chart is drawn as inline SVG");
  if (Array.isArray(status.history)) {
    const bars = await page.$$eval("#chart svg rect", (rects) => rects.map((r) => r.getAttribute("class")));
    check(bars.includes("bar-success"), "the chart has a bar of successful commands");
    check(bars.includes("bar-failed"), "the chart has a bar of failed commands");
  } else {
    console.log("note: /status has no history yet; the chart shows none");
  }
}

async function checkOrders(page) {
  const attention = `#attention tr[data-sn="${options.attentionSn}"]`;
  check(await page.$(attention) !== null, `${options.attentionSn} is under "needs attention"`);
  check(await page.$(`#orders tr[data-sn="${options.attentionSn}"].state-1`) !== null,
    `${options.attentionSn} shows in the latest orders in state 1`);
  if (options.markupSn) {
    const row = `#orders tr[data-sn="${options.markupSn}"]`;
    check(await page.$(row) !== null, "the order whose text is markup is listed");
    check(await page.$("#injected") === null, "an order's text never becomes markup");
    check((await textOf(page, row) ?? "").includes("<img"), "an order's text shows as text");
  }
  for (const link of ["#csv-today", "#csv-week"]) {
    const csv = await page.$eval(link, (a) => fetch(a.href).then(async (r) =>
      ({ status: r.status, type: r.headers.get("content-type"), text: await r.text() })));
    check(csv.status === 200 && /^text\/csv/.test(csv.type) && csv.text.includes(options.searchSn),
      `the link ${link} downloads a CSV holding ${options.searchSn}`);
  }
  if (options.hiddenCard) {
    const body = await page.$eval("body", (b) => b.textContent);
    check(!body.includes(options.hiddenCard), "no full card number on the page");
  }
}

async function checkConfirmNow(page) {
  // A locator finds the button again should a refresh redraw it meanwhile.
  await page.locator(`#attention tr[data-sn="${options.attentionSn}"] button.confirm`).click();
  await page.waitForFunction((sn) => document.getElementById("confirm-result").textContent.includes(sn),
    { timeout: WAIT_MS }, options.attentionSn);
  const result = await textOf(page, "#confirm-result");
  check(result.includes("已提交确认"), `"confirm now" shows its result (${result})`);
  const settled = await page.waitForSelector(`#orders tr[data-sn="${options.attentionSn}"].state-2`,
    { timeout: WAIT_MS }).then(() => true, () => false);
  check(settled, `"confirm now" turns ${options.attentionSn} to state 2`);
  check(await page.$(`#attention tr[data-sn="${options.attentionSn}"]`) === null,
    `${options.attentionSn} has left "needs attention"`);
}

async function checkSearch(page) {
  await page.type("#search-sn", options.searchSn);
  await page.click("#search button[type=submit]");
  const found = await page.waitForSelector("#order-details", { timeout: WAIT_MS }).then(() => true, () => false);
  check(found && (await textOf(page, "#order-details")).includes(options.searchSn),
    `the search finds ${options.searchSn}`);
}

async function checkEnglish(page) {
  await Promise.all([page.waitForNavigation(), page.click("#language")]);
  await page.waitForFunction(() => Number(document.body.dataset.refreshed ?? 0) > 0, { timeout: WAIT_MS });
  check(new URL(page.url()).searchParams.get("lang") === "en", "the language link goes to ?lang=en");
  check(await textOf(page, "#tile-link h3") === "Relay link", "?lang=en switches the labels");
  check(await page.$eval("html", (html) => html.lang) === "en", "the page says it is English");
  check(await textOf(page, "#language") === "中文", "the way back to Chinese is offered");
}

async function run(browser) {
  const page = await openPage(browser);
  const answer = await page.goto(options.url, { waitUntil: "load" });
  const policy = answer.headers()["content-security-policy"];
  check(policy === "default-src 'self'", `the page's policy is default-src 'self' (${policy})`);
  await page.waitForFunction(() => Number(document.body.dataset.refreshed ?? 0) > 0, { timeout: WAIT_MS });
  await checkHealth(page);
  if (options.orderRoutes !== false) {
    await checkOrders(page);
    await checkSearch(page);
  } else {
    console.log("note: the service has no order routes; their checks are left out");
  }
  // With the order still waiting and the search's answer open, for a reviewer.
  await nextRefresh(page);
  await page.screenshot({ path: options.screenshot, fullPage: true });
  console.log(`screenshot: ${options.screenshot}`);
  if (options.orderRoutes !== false) await checkConfirmNow(page);
  await checkEnglish(page);
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kq-dashboard-chromium-"));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      ignoreDefaultArgs: true,
      args: chromiumArguments(profile),
      pipe: true,
    });
    await run(browser);
  } catch (error) {
    failures.push(`the run stopped: ${error.stack ?? error}`);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  for (const problem of problems) console.log(`FAIL ${problem}`);
  check(problems.length === 0, "no console error, page error or policy violation");
  for (const failure of failures) console.error(`failed: ${failure}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
