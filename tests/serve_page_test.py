"""The web page of velquist serve in a real browser, used as an enrolment
desk: headless Chromium through Selenium, in a 1280x800 viewport.

An FVC2002 impression uploaded lists the matches that velquist search
--store finds for it, by score, with their ids; a click on one draws its
picture at the search's level, the verdict visible without scrolling; an
upload that matches nothing and one that is refused each clear all of the
answer before (matches, picture, caption), and an answer superseded while
in flight is never painted; enrolling unless a duplicate is refused with
the duplicates shown and nothing enrolled, "Enrol anyway" enrols it; a name
already held is refused; a new finger is enrolled, looked up, removed after a confirmation, and the header
and the records follow each change, another process's too; the store's
info is shown; a server that asks for a token gets it once, kept for the
tab only (sessionStorage), never in a URL. Each state's screenshot is kept
in WORK_DIR as desk_*.png.

Usage: serve_page_test.py WORK_DIR. Needs $VELQUIST_PROGRAM, $VELQUIST_DATA,
Selenium (Debian: python3-selenium, for /usr/bin/python3) and Chromium with
its driver (Debian: chromium, chromium-driver), found on PATH or named by
$VELQUIST_CHROMIUM and $VELQUIST_CHROMEDRIVER. Exits 77 (skipped) when one of
them is absent.
"""

import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_support as vs   # noqa: E402

try:
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:   # main() says so and skips
    WebDriverWait = None

SKIPPED = 77
WAIT_SECONDS = 60
VIEWPORT = (1280, 800)


def skip(why):
    print("skipped: " + why, file=sys.stderr)
    sys.exit(SKIPPED)


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    chromium = os.environ.get("VELQUIST_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("VELQUIST_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        skip("no Chromium or no chromedriver (Debian: chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=%d,%d" % VIEWPORT,
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")   # Chromium's sandbox refuses to run as root
    page = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    # The window's frame aside, the page's own viewport is 1280x800.
    for _ in range(3):
        inner = page.execute_script("return [window.innerWidth, window.innerHeight];")
        if tuple(inner) == VIEWPORT:
            break
        size = page.get_window_size()
        page.set_window_size(size["width"] + VIEWPORT[0] - inner[0], size["height"] + VIEWPORT[1] - inner[1])
    return page


def rows(page, table):
    """The cells' texts of a table's body, read in one step while the page may redraw it."""
    return page.execute_script("return Array.from(document.querySelectorAll('#' + arguments[0] + ' tr'),"
                               " tr => Array.from(tr.cells, td => td.textContent));", table)


def text(page, element):
    return page.execute_script("return document.getElementById(arguments[0]).textContent;", element)


def status(page, element):
    """(data-state, text) of a status line."""
    return tuple(page.execute_script("const e = document.getElementById(arguments[0]);"
                                     "return [e.dataset.state, e.textContent];", element))


def answer_shown(page):
    """What of a search's answer the page shows: matches, pictures, the caption."""
    return page.execute_script("return [document.querySelectorAll('#matches tr').length,"
                               " document.querySelectorAll('#picture img').length,"
                               " document.getElementById('picture-status').textContent];")


def delay_next(page, route, milliseconds):
    """The page's next request to route waits that long before it is sent;
    the answer() it returns waits until that request has been answered."""
    page.execute_script("""
        const route = arguments[0], wait = arguments[1];
        if (!window.plainFetch) window.plainFetch = window.fetch;
        window.delayed = window.delayed || {};
        window.delayed[route] = wait;
        window.delayedAnswered = 0;
        window.fetch = function (path, options) {
          const w = window.delayed[String(path).split('?')[0]];
          if (!w) return window.plainFetch(path, options);
          delete window.delayed[String(path).split('?')[0]];
          return new Promise(done => setTimeout(done, w)).then(() => window.plainFetch(path, options))
                                                         .finally(() => { window.delayedAnswered++; });
        };""", route, milliseconds)

    def answered():
        WebDriverWait(page, WAIT_SECONDS).until(lambda p: p.execute_script("return window.delayedAnswered;") == 1)
        time.sleep(0.5)   # the page's handler of that answer has run by then
    return answered


def visible_whole(page, element):
    """Whether an element lies wholly inside the viewport as the page is (not scrolled)."""
    return page.execute_script("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                               "return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight"
                               " && r.right <= window.innerWidth && window.scrollY === 0;", element)


def picture_text(page):
    """The SVG text of the picture shown."""
    return page.execute_async_script("const done = arguments[arguments.length - 1];"
                                     "fetch(document.getElementById('picture-image').src)"
                                     ".then(r => r.text()).then(done, e => done('failed: ' + e));")


def main():
    vs.require_program()
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    work = sys.argv[1]
    try:
        import selenium   # noqa: F401
    except ImportError:
        skip("Selenium cannot be imported by %s (Debian: python3-selenium, for /usr/bin/python3)" % sys.executable)
    files = vs.fvc_files()
    if not files:
        skip("no FVC2002 data at $VELQUIST_DATA")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # DB1_B and DB2_B; a finger of DB3_B or DB4_B matches none of them.
    store = vs.make_store(os.path.join(work, "fvc.db"), 100000, *files[:160])
    probe = [f for f in files if f.endswith("DB1_B/101_3.iso")][0]
    expected = vs.program_search(store, probe, 3)
    assert len(expected) >= 3, expected
    by_score = sorted(expected, key=lambda m: (-m["score"], m["id"]))
    strangers = [f for f in files[160:] if not vs.program_search(store, f, 3)]
    assert len(strangers) >= 2, "no FVC2002 impression beyond the store that matches none of it"
    stranger, elsewhere = strangers[0], strangers[-1]
    bad = os.path.join(work, "bad-bytes.iso")
    with open(bad, "wb") as f:
        f.write(b"FMR\x00" + bytes(random.Random(5).randrange(256) for _ in range(600)))
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else ": " + str(detail)), file=sys.stderr)
        if not ok:
            failures.append(what)

    def shoot(page, name):
        shot = os.path.join(work, "desk_%s.png" % name)
        page.save_screenshot(shot)
        print("screenshot: " + shot, file=sys.stderr)

    profile = tempfile.mkdtemp(prefix="velquist-chromium-")
    with vs.Server(store, work=work) as server:
        page = browser(profile)
        wait = WebDriverWait(page, WAIT_SECONDS)

        def upload(path, level=None):
            if level is not None:
                page.execute_script("document.getElementById('level').value = arguments[0];", str(level))
            page.find_element(By.ID, "probe").send_keys(os.path.abspath(path))
            page.find_element(By.ID, "search").click()

        def settled(element):
            wait.until(lambda p: status(p, element)[0] not in ("searching", "idle"))
            return status(page, element)

        def header():
            return page.find_element(By.ID, "info").text

        try:
            page.get("http://%s:%d/" % (server.host, server.port))
            check("the viewport", page.execute_script("return [innerWidth, innerHeight];") == list(VIEWPORT),
                  page.execute_script("return [innerWidth, innerHeight];"))
            wait.until(lambda p: "records in" in header())
            check("the store's info", header().startswith("160 records in 1 shard · generation 1 · level 3"), header())
            store_rows = dict((r[0], r[1]) for r in rows(page, "store") if len(r) == 2)
            check("the store's table", store_rows.get("records") == "160" and store_rows.get("shards") == "1", store_rows)

            # The records, a page of 50 and the next.
            wait.until(lambda p: len(rows(p, "records")) == 50)
            first = rows(page, "records")
            page.find_element(By.ID, "next").click()
            wait.until(lambda p: rows(p, "records") and rows(p, "records")[0][0] == "51")
            check("records paged", [r[0] for r in first] == [str(k) for k in range(1, 51)] and
                  rows(page, "records")[-1][0] == "100", rows(page, "records")[-1])

            # A probe uploaded: the matches of velquist search --store, by score, with their ids.
            upload(probe)
            state = settled("search-status")
            shown = rows(page, "matches")
            want = [[str(m["id"]), m["name"], str(m["score"]), str(m["shard"])] for m in by_score]
            check("the matches of velquist search --store, by score", shown == want, (shown, want))
            check("the answer's state", state == ("done", "%d matches at level 3 (scores above 180) among 160 "
                                                  "records (generation 1)" % len(expected)), state)
            shoot(page, "1_matches")
            Select(page.find_element(By.ID, "order")).select_by_value("id")
            wait.until(lambda p: [r[0] for r in rows(p, "matches")] == [str(m["id"]) for m in expected])
            check("the matches by id", rows(page, "matches") ==
                  [[str(m["id"]), m["name"], str(m["score"]), str(m["shard"])] for m in expected])
            Select(page.find_element(By.ID, "order")).select_by_value("score")
            wait.until(lambda p: rows(p, "matches") == want)

            # Searched at level 7, a click on a match (another impression than
            # the probe) draws its picture at level 7, verdict in view.
            upload(probe, 7)
            settled("search-status")
            other = [tr for tr in page.find_elements(By.CSS_SELECTOR, "#matches tr.match")
                     if not tr.text.split()[1].endswith(os.path.basename(probe))][0]
            chosen = other.text.split()
            other.click()
            settled("picture-status")
            loaded = bool(page.find_elements(By.ID, "picture-image")) and wait.until(
                lambda p: p.execute_script("const i = document.getElementById('picture-image');"
                                           "return i && i.complete && i.naturalWidth > 0;"))
            caption = status(page, "picture-status")
            check("the picture shows", loaded, caption)
            check("the caption is the search's level", caption == (
                "done", "record %s (%s): score %s, a match at level 7 (scores above 240)" % tuple(chosen[:3])), caption)
            svg = picture_text(page)
            check("the picture is drawn at the search's level", "at level 7 (above 240)" in svg, svg[-2000:])
            for element in ("search-status", "picture-status", "picture-image"):
                check("%s in view without scrolling" % element, visible_whole(page, element))
            shoot(page, "2_picture")

            # A probe that matches nothing: all of the answer before is gone.
            upload(stranger)
            state = settled("search-status")
            check("no match, and said so", state[0] == "none" and
                  state[1].startswith("no match at level 7 (scores above 240) among 160 records"), state)
            check("no match: nothing of the answer before", answer_shown(page) == [0, 0, ""], answer_shown(page))
            shoot(page, "3_no_match")

            # A refused upload after a picture: nothing of the answer before either.
            upload(probe)
            settled("search-status")
            page.find_elements(By.CSS_SELECTOR, "#matches tr.match")[1].click()
            wait.until(lambda p: p.find_elements(By.ID, "picture-image"))
            upload(bad)
            state = settled("search-status")
            check("a refused upload says why", state[0] == "refused" and state[1].startswith("refused: "), state)
            check("refused: nothing of the answer before", answer_shown(page) == [0, 0, ""], answer_shown(page))
            shoot(page, "4_refused")

            # Answers overtaken in flight are never painted: a picture asked
            # for just before a new search, and a search before another.
            upload(probe)
            settled("search-status")
            answered = delay_next(page, "/v1/explain", 1500)
            page.find_elements(By.CSS_SELECTOR, "#matches tr.match")[1].click()
            upload(stranger)
            settled("search-status")
            answered()
            check("a picture overtaken by a search is not drawn", answer_shown(page) == [0, 0, ""], answer_shown(page))
            answered = delay_next(page, "/v1/search", 1500)
            upload(probe)
            upload(stranger)
            answered()
            state = status(page, "search-status")
            check("a search overtaken by another is not shown", state[0] == "none" and
                  answer_shown(page) == [0, 0, ""], (state, answer_shown(page)))

            # Enrol unless a duplicate: refused, its duplicates shown, nothing enrolled.
            page.find_element(By.ID, "probe").send_keys(os.path.abspath(probe))
            page.execute_script("document.getElementById('level').value = '3';")
            page.find_element(By.ID, "enrol-name").send_keys("desk <b>again</b>")
            page.find_element(By.ID, "enrol").click()
            state = settled("enrol-status")
            duplicates = rows(page, "duplicates")
            check("a duplicate is refused", state[0] == "refused" and state[1].startswith(
                "refused: a duplicate: %d records hold this finger at level 3" % len(expected)), state)
            check("the duplicates shown, by score", [r[0] for r in duplicates] == [str(m["id"]) for m in by_score],
                  duplicates)
            check("the second action offered", page.find_element(By.ID, "enrol-anyway").is_displayed())
            check("nothing enrolled", server.json("GET", "/v1/info")[1]["records"] == 160 and
                  header().startswith("160 records"), header())
            shoot(page, "5_duplicate")
            # The second, explicit action enrols it.
            page.find_element(By.ID, "enrol-anyway").click()
            state = settled("enrol-status")
            check("enrolled anyway", state == ("done", "enrolled as record 161 (desk <b>again</b>), generation 2"), state)
            check("the second action is gone", not page.find_element(By.ID, "enrol-anyway").is_displayed())
            wait.until(lambda p: header().startswith("161 records in 1 shard · generation 2"))

            # A new finger enrolled, with the records' last page shown: the page and the header follow.
            while page.find_element(By.ID, "next").is_enabled():
                last = rows(page, "records")[-1][0]
                page.find_element(By.ID, "next").click()
                wait.until(lambda p: rows(p, "records") and rows(p, "records")[0][0] != "1" and
                           int(rows(p, "records")[0][0]) > int(last))
            check("the last page holds the record enrolled anyway", rows(page, "records")[-1][:2] ==
                  ["161", "desk <b>again</b>"], rows(page, "records")[-1])
            # A name already held: refused, with its holder.
            page.find_element(By.ID, "probe").send_keys(os.path.abspath(stranger))
            page.find_element(By.ID, "enrol").click()
            state = settled("enrol-status")
            check("a name taken is refused", state[0] == "refused" and "taken" in state[1] and "161" in state[1] and
                  not page.find_element(By.ID, "enrol-anyway").is_displayed(), state)
            name = page.find_element(By.ID, "enrol-name")
            name.clear()
            name.send_keys("desk new & <i>finger</i>")
            page.find_element(By.ID, "enrol").click()
            state = settled("enrol-status")
            check("a new finger enrolled", state == ("done", "enrolled as record 162 (desk new & <i>finger</i>), "
                                                     "generation 3"), state)
            wait.until(lambda p: rows(p, "records")[-1][0] == "162")
            check("the records list refreshed", rows(page, "records")[-1][:2] == ["162", "desk new & <i>finger</i>"],
                  rows(page, "records"))
            wait.until(lambda p: header().startswith("162 records in 1 shard · generation 3"))
            check("the header refreshed", header().startswith("162 records in 1 shard · generation 3"), header())
            shoot(page, "6_enrolled")

            # Looked up by name, then by id.
            page.find_element(By.ID, "lookup-key").send_keys("desk new & <i>finger</i>")
            page.find_element(By.ID, "lookup").click()
            state = settled("lookup-status")
            fields = dict((r[0], r[1]) for r in rows(page, "lookup-fields"))
            check("looked up by name", state == ("done", "record 162 (desk new & <i>finger</i>)") and
                  fields.get("id") == "162" and fields.get("source", "").startswith("velquist serve, from "),
                  (state, fields))
            Select(page.find_element(By.ID, "lookup-by")).select_by_value("id")
            key = page.find_element(By.ID, "lookup-key")
            key.clear()
            key.send_keys("162")
            page.find_element(By.ID, "lookup").click()
            wait.until(lambda p: status(p, "lookup-status")[0] == "done")
            fields = dict((r[0], r[1]) for r in rows(page, "lookup-fields"))
            check("looked up by id", fields.get("name") == "desk new & <i>finger</i>", fields)
            shoot(page, "7_lookup")

            # Removed, after a confirmation that can be cancelled.
            page.find_element(By.ID, "remove").click()
            check("removal asks first", page.find_element(By.ID, "remove-confirm").is_displayed() and
                  "Remove record 162 (desk new & <i>finger</i>)" in text(page, "remove-question"))
            page.find_element(By.ID, "remove-no").click()
            time.sleep(0.3)
            check("a cancelled removal removes nothing", not page.find_element(By.ID, "remove-confirm").is_displayed()
                  and header().startswith("162 records"))
            page.find_element(By.ID, "remove").click()
            shoot(page, "8_confirm")
            page.find_element(By.ID, "remove-yes").click()
            state = settled("lookup-status")
            check("removed", state == ("done", "removed record 162 (desk new & <i>finger</i>), generation 4"), state)
            wait.until(lambda p: rows(p, "records")[-1][0] == "161")
            wait.until(lambda p: header().startswith("161 records in 1 shard · generation 4"))
            check("the list and header after the removal", rows(page, "records")[-1][0] == "161" and
                  header().startswith("161 records"), (rows(page, "records")[-1], header()))
            page.find_element(By.ID, "lookup").click()
            state = settled("lookup-status")
            check("the removed record is not found", state[0] == "missing", state)
            shoot(page, "9_removed")

            # Another process adds a record: the answer shown is dropped, the header and list follow.
            upload(probe)
            settled("search-status")
            page.find_elements(By.CSS_SELECTOR, "#matches tr.match")[1].click()
            wait.until(lambda p: p.find_elements(By.ID, "picture-image"))
            vs.run("store", "add", store, elsewhere)
            wait.until(lambda p: header().startswith("162 records in 1 shard · generation 5"))
            wait.until(lambda p: status(p, "search-status")[0] == "stale")
            check("another process's change drops the answer", answer_shown(page) == [0, 0, ""] and
                  status(page, "search-status") == ("stale", "the store changed (generation 5): search again"),
                  (answer_shown(page), status(page, "search-status")))
            wait.until(lambda p: rows(p, "records")[-1][1] == elsewhere)
            check("another process's record listed", rows(page, "records")[-1][0] == "163", rows(page, "records")[-1])
            shoot(page, "10_other_process")
        finally:
            page.quit()
            shutil.rmtree(profile, ignore_errors=True)
        check("the server stops cleanly", server.stop() == 0)

    # A server that asks for a token: the page asks once, keeps it for the
    # tab only and never puts it in a URL.
    token = "page-token-of-the-desk-%d" % os.getpid()
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o600)
    profile = tempfile.mkdtemp(prefix="velquist-chromium-")
    with vs.Server(store, "--token-file", token_file, work=work) as server:
        page = browser(profile)
        wait = WebDriverWait(page, WAIT_SECONDS)
        address = "http://%s:%d/" % (server.host, server.port)
        try:
            page.get(address)
            wait.until(lambda p: p.find_element(By.ID, "token-box").is_displayed())
            check("the page asks for the token", page.find_element(By.ID, "token-box").is_displayed())
            page.find_element(By.ID, "token").send_keys(token)
            page.find_element(By.ID, "token-save").click()
            wait.until(lambda p: "records in" in p.find_element(By.ID, "info").text)
            wait.until(lambda p: len(rows(p, "records")) == 50)
            check("with the token the page shows the records", rows(page, "records")[0][0] == "1")
            kept = page.execute_script("return [sessionStorage.getItem('velquist-token'),"
                                       " JSON.stringify(Object.assign({}, localStorage)), document.cookie,"
                                       " location.href, performance.getEntriesByType('resource').map(e => e.name)];")
            check("the token is kept for the tab", kept[0] == token, kept[0])
            check("the token is nowhere else", token not in kept[1] + kept[2] + kept[3] and
                  not any(token in url for url in kept[4]), kept)
            page.refresh()
            wait.until(lambda p: "records in" in p.find_element(By.ID, "info").text)
            check("a reload asks for it no more", not page.find_element(By.ID, "token-box").is_displayed())
            page.switch_to.new_window("tab")
            page.get(address)
            wait.until(lambda p: p.find_element(By.ID, "token-box").is_displayed())
            check("another tab asks for it again",
                  page.execute_script("return sessionStorage.getItem('velquist-token');") is None)
        finally:
            page.quit()
            shutil.rmtree(profile, ignore_errors=True)
        check("the server with a token stops cleanly", server.stop() == 0)
        check("the token is never logged", token not in server.stderr())
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)), file=sys.stderr)
        return 1
    print("all passed", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
