"""The web page of velquist serve in a real browser: headless Chromium through
Selenium uploads an FVC2002 impression, and the page lists the matches that
velquist search --store finds for it, with their scores; a click on one
shows its picture; the records page forward; the store's info is shown; a
server that asks for a token gets it from the page. A screenshot is kept in
WORK_DIR as serve_page.png.

Usage: serve_page_test.py WORK_DIR. Needs $VELQUIST_PROGRAM, $VELQUIST_DATA,
Selenium (Debian: python3-selenium, for /usr/bin/python3) and Chromium with
its driver (Debian: chromium, chromium-driver), found on PATH or named by
$VELQUIST_CHROMIUM and $VELQUIST_CHROMEDRIVER. Exits 77 (skipped) when one of
them is absent.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_support as vs   # noqa: E402

SKIPPED = 77
WAIT_SECONDS = 60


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
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1100",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")   # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def rows(page, table):
    """The cells' texts of a table's body, read in one step while the page may redraw it."""
    return page.execute_script("return Array.from(document.querySelectorAll('#' + arguments[0] + ' tr'),"
                               " tr => Array.from(tr.cells, td => td.textContent));", table)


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
    from selenium.webdriver.support.ui import WebDriverWait

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    store = vs.make_store(os.path.join(work, "fvc.db"), 100000, *files[:160])
    probe = [f for f in files if f.endswith("DB1_B/103_2.iso")][0]
    expected = vs.program_search(store, probe, 3)
    assert len(expected) >= 3, expected
    failures = []

    def check(what, ok, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok else ": " + str(detail)), file=sys.stderr)
        if not ok:
            failures.append(what)

    profile = tempfile.mkdtemp(prefix="velquist-chromium-")
    with vs.Server(store, work=work) as server:
        page = browser(profile)
        wait = WebDriverWait(page, WAIT_SECONDS)
        try:
            page.get("http://%s:%d/" % (server.host, server.port))
            wait.until(lambda p: "records in" in p.find_element(By.ID, "info").text)
            info = page.find_element(By.ID, "info").text
            check("the store's info", info.startswith("160 records in 1 shard · generation 1 · level 3"), info)
            store_rows = dict((r[0], r[1]) for r in rows(page, "store") if len(r) == 2)
            check("the store's table", store_rows.get("records") == "160" and store_rows.get("shards") == "1", store_rows)

            # The records, a page of 50 and the next.
            wait.until(lambda p: len(rows(p, "records")) == 50)
            first = rows(page, "records")
            page.find_element(By.ID, "next").click()
            wait.until(lambda p: rows(p, "records") and rows(p, "records")[0][0] == "51")
            check("records paged", [r[0] for r in first] == [str(k) for k in range(1, 51)] and
                  rows(page, "records")[-1][0] == "100", rows(page, "records")[-1])

            # A probe uploaded: the matches of velquist search --store, in its order, with its scores.
            page.find_element(By.ID, "probe").send_keys(os.path.abspath(probe))
            page.find_element(By.ID, "search").click()
            wait.until(lambda p: "among" in p.find_element(By.ID, "search-status").text)
            shown = rows(page, "matches")
            want = [[str(m["id"]), m["name"], str(m["score"]), str(m["shard"])] for m in expected]
            check("the matches of velquist search --store", shown == want, (shown, want))

            # A click on a match (another impression than the probe) draws its picture.
            other = [tr for tr in page.find_elements(By.CSS_SELECTOR, "#matches tr.match")
                     if not tr.text.split()[1].endswith(os.path.basename(probe))][0]
            other.click()
            wait.until(lambda p: p.find_elements(By.ID, "picture-image") or
                       "no picture" in p.find_element(By.ID, "picture-status").text)
            images = page.find_elements(By.ID, "picture-image")
            loaded = bool(images) and wait.until(
                lambda p: p.execute_script("const i = document.getElementById('picture-image');"
                                           "return i && i.complete && i.naturalWidth > 0;"))
            check("the picture shows", loaded, page.find_element(By.ID, "picture-status").text)
            shot = os.path.join(work, "serve_page.png")
            page.save_screenshot(shot)
            print("screenshot: " + shot, file=sys.stderr)
        finally:
            page.quit()
            shutil.rmtree(profile, ignore_errors=True)
        check("the server stops cleanly", server.stop() == 0)

    # A server that asks for a token: the page asks for it, then shows the store.
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write("page-token-of-the-desk-%d\n" % os.getpid())
    os.chmod(token_file, 0o600)
    profile = tempfile.mkdtemp(prefix="velquist-chromium-")
    with vs.Server(store, "--token-file", token_file, work=work) as server:
        page = browser(profile)
        wait = WebDriverWait(page, WAIT_SECONDS)
        try:
            page.get("http://%s:%d/" % (server.host, server.port))
            wait.until(lambda p: p.find_element(By.ID, "token-box").is_displayed())
            check("the page asks for the token", page.find_element(By.ID, "token-box").is_displayed())
            page.find_element(By.ID, "token").send_keys("page-token-of-the-desk-%d" % os.getpid())
            page.find_element(By.ID, "token-save").click()
            wait.until(lambda p: "records in" in p.find_element(By.ID, "info").text)
            wait.until(lambda p: len(rows(p, "records")) == 50)
            check("with the token the page shows the records", rows(page, "records")[0][0] == "1")
        finally:
            page.quit()
            shutil.rmtree(profile, ignore_errors=True)
        check("the server with a token stops cleanly", server.stop() == 0)
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)), file=sys.stderr)
        return 1
    print("all passed", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
