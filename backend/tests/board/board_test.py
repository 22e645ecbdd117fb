#!/usr/bin/env python3
"""The deals board in a real browser (headless Chromium through Selenium),
against the service's test build reading a forum the test controls.

Usage: board_test.py DEALFEED_TEST_BINARY AXE_JS SCREENSHOT_DIR
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forum_fixture import Forum, Service, topic  # noqa: E402

BINARY, AXE, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

HOSTILE = (
    '<p>Safe <em>part</em> with <a href="https://shop.example.com/x">a link</a>.</p>'
    '<script>window.pwned = "script";</script>'
    '<img src=x onerror="window.pwned = \'img\'">'
    '<p><a href="javascript:window.pwned=\'href\'">click me</a></p>'
    '<p style="position:fixed;top:0;left:0;width:100%;height:100%;background:red" '
    'onmouseover="window.pwned=\'hover\'">styled</p>'
    '<iframe src="javascript:parent.pwned=\'frame\'"></iframe>'
    '<svg><script>window.pwned="svg"</script></svg>'
    '<p><a href="&#106;avascript:window.pwned=\'entity\'">encoded</a> <img/src=x/onerror=window.pwned=1>'
    '<b onclick="window.pwned=\'b\'">bold &amp; <i>safe</i></b></p>'
    '<div><!-- <script>window.pwned="comment"</script> -->tail &lt;text&gt;</div>'
)
BROKEN = b"<html>not json</html>"
# Past 2^53: read as a double, it would be ...992, a topic the forum has not.
BIG = 9007199254740993
BIG_DESCRIPTION = ('<p>See <a href="/t/other-deal">the other deal</a>.</p><svg/>'
                   '<p>After the icon.</p><title>x</title><p>The end.</p>')


def listing():
    return [
        topic(101, "USB-C hub, 7 ports", "Northwind Outlet", 12, 2, 5, replies=4),
        topic(102, "27\" 4K monitor & stand", "Bricks Bytes", 30, 1, 50, replies=9),
        topic(103, "Espresso grinder", "Northwind Outlet", 3, 4, 120, replies=1),
        topic(104, "Noise-cancelling earbuds – ANC", "Parcel Pals", 8, 0, 15, replies=0),
        topic(105, "Crème brûlée torch", "Café Olé", 1, 0, 2, replies=2),
    ]


# Titles whose price the service reads: the amount after "now", "for", "only".
PRICED = [
    topic(201, "Mechanical keyboard, now $49.99", "Bricks Bytes", 4, 0, 8),
    topic(202, "HDMI cable 2-pack for $7", "Parcel Pals", 2, 0, 9),
    topic(203, "Desk mat only $12.50", "Parcel Pals", 6, 0, 10),
]


def ids(topics):
    return sorted(t["topic_id"] for t in topics)


def chrome(dark=False, width=1200, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="board-chromium-")
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--lang=en-US", "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    if dark:
        options.add_argument("--force-dark-mode")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = ChromeService(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.profile_dir = profile
    if dark:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    return driver


def publish(forum, service, topics):
    """The forum lists `topics`, and the service has published them."""
    forum.set_topics(topics)
    scores = {t["topic_id"]: t["votes"]["total_up"] - t["votes"]["total_down"] for t in topics}
    service.wait_for_list(lambda ts: {t["topic_id"]: t["score"] for t in ts} == scores)


class Page:
    """What the tests read of the page and set of the forum: `driver`, `service` and
    `forum` are the class's."""

    def set_list(self, topics):
        publish(self.forum, self.service, topics)

    def open(self, query=""):
        self.driver.get(self.service.base + "/board/" + query)
        self.wait_rows()

    def wait(self, condition, timeout=20, message="condition not met"):
        try:
            # The page redraws a card as events come: an element found a moment
            # ago may be gone, which is a reason to look again, not a failure.
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                                     lambda d: condition())
        except TimeoutException:
            self.fail(message)

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#deals > li.deal")

    def wait_rows(self):
        self.wait(lambda: len(self.rows()) > 0, message="no rows shown")

    def shown_ids(self):
        return [r.get_attribute("data-topic-id") for r in self.rows()]

    def row(self, topic_id):
        return self.driver.find_element(By.CSS_SELECTOR, '#deals > li[data-topic-id="%d"]' % topic_id)

    def card(self, topic_id):
        """A card's classes and marks read in one step, so that a redraw cannot come between."""
        return self.driver.execute_script("""
            const li = document.querySelector('#deals > li[data-topic-id="' + arguments[0] + '"]');
            return li && {classes: [...li.classList],
                          fresh: [...li.querySelectorAll('.mark.fresh')].map(e => e.textContent)};
        """, str(topic_id))

    def published(self):
        status, body = self.service.get("/api/v1/topics")
        self.assertEqual(status, 200)
        return json.loads(body)

    # Whether the service keeps no archive: the page learns so from a 404,
    # which the browser logs.
    archive_off = False

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and not (
            self.archive_off and e.get("source") == "network" and "/archive/topics" in e["message"]
            and "404" in e["message"])]

    def check_and_shoot(self, name, dark, width, driver=None):
        """No serious axe violation and no sideways scrolling on the page as it is,
        and a screenshot of it."""
        driver = driver or self.driver
        with open(AXE, encoding="utf-8") as f:
            driver.execute_script(f.read())
        result = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document).then(r => done(r.violations))"
            ".catch(e => done([{id: String(e), impact: 'critical'}]));")
        bad = [(v["id"], v.get("impact"), [n["html"][:120] for n in v["nodes"][:3]])
               for v in result if v.get("impact") in ("serious", "critical")]
        scheme = "dark" if dark else "light"
        self.assertEqual(bad, [], "%s, %s at %d px" % (name, scheme, width))
        overflow = driver.execute_script(
            "return document.documentElement.scrollWidth > document.documentElement.clientWidth")
        self.assertFalse(overflow, "%s scrolls sideways at %d px" % (name, width))
        os.makedirs(SHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SHOTS, "%s-%s-%d.png" % (name, scheme, width)))


class BoardTest(Page, unittest.TestCase):
    archive_off = True

    @classmethod
    def setUpClass(cls):
        cls.forum = Forum(listing(), {101: HOSTILE, 102: "<p>Monitor <strong>deal</strong></p>", 103: BROKEN,
                                      BIG: BIG_DESCRIPTION})
        cls.service = Service(BINARY, cls.forum)
        cls.service.wait_for_list()
        cls.driver = chrome()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_dir, ignore_errors=True)
        cls.service.close()
        cls.forum.close()

    def setUp(self):
        self.set_list(listing())
        # Each test's visit is a first one: nothing seen yet.
        self.driver.get("about:blank")
        self.driver.execute_cdp_cmd("Storage.clearDataForOrigin",
                                    {"origin": self.service.base, "storageTypes": "local_storage"})

    def assert_row_shows(self, t):
        """The card of `t`, a record of the list, shows every field of it."""
        row = self.row(t["topic_id"])
        text = row.text
        self.assertIn(t["title"], text)
        self.assertIn(t["Offer"]["dealer_name"], text)
        self.assertIn("Score %d" % t["score"], text)
        self.assertIn("▲ %d" % t["Votes"]["total_up"], text)
        self.assertIn("▼ %d" % t["Votes"]["total_down"], text)
        # The dealer once, as the offer's link.
        self.assertEqual(text.count(t["Offer"]["dealer_name"]), 1, text)
        # The trend labelled, in figures a reader takes in at a glance.
        self.assertRegex(row.find_element(By.CSS_SELECTOR, ".rate").text, r"^trend (0|[+-]\d{1,3}(\.\d)?[kMB]?)/h$")
        self.assertRegex(text, r"\d+(\.\d)?k? views?")
        self.assertRegex(text, r"\d+ repl(y|ies)")
        self.assertRegex(text, r"(min|h) ago|just now")
        links = {a.get_attribute("href"): a for a in row.find_elements(By.CSS_SELECTOR, ".links a")}
        offer = links[t["Offer"]["url"]]
        self.assertIn(t["Offer"]["dealer_name"], offer.text)
        self.assertEqual(offer.get_attribute("target"), "_blank")
        self.assertEqual(set(offer.get_attribute("rel").split()), {"noopener", "noreferrer"})
        self.assertIn("https://forum.example.com" + t["web_path"], links)

    def test_every_published_topic_with_its_fields(self):
        self.open()
        published = self.published()
        self.assertEqual(sorted(self.shown_ids()), sorted(str(t["topic_id"]) for t in published))
        for t in published:
            self.assert_row_shows(t)
        # Newest first by default.
        by_age = sorted(published, key=lambda t: t["post_time"], reverse=True)
        self.assertEqual(self.shown_ids(), [str(t["topic_id"]) for t in by_age])
        self.assertEqual(self.console_errors(), [])

    def test_filters_narrow_the_rows_and_live_in_the_address(self):
        self.open()
        published = self.published()
        driver = self.driver
        search = driver.find_element(By.ID, "q")
        search.send_keys("MONITOR")
        self.wait(lambda: self.shown_ids() == ["102"], message="search did not narrow to the monitor")
        search.clear()
        search.send_keys(Keys.BACKSPACE)  # clear() sends no input event
        self.wait(lambda: len(self.rows()) == len(published))

        Select(driver.find_element(By.ID, "dealer")).select_by_visible_text("Northwind Outlet")
        minimum = driver.find_element(By.ID, "min_score")
        minimum.send_keys("0")
        expected = [str(t["topic_id"]) for t in sorted(published, key=lambda t: t["post_time"], reverse=True)
                    if t["Offer"]["dealer_name"] == "Northwind Outlet" and t["score"] >= 0]
        self.wait(lambda: self.shown_ids() == expected, message="dealer and minimum score did not narrow")

        Select(driver.find_element(By.ID, "order")).select_by_value("score")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)
        self.assertEqual(query, {"dealer": ["Northwind Outlet"], "min_score": ["0"], "order": ["score"]})

        driver.refresh()
        self.wait_rows()
        self.wait(lambda: self.shown_ids() == expected)
        self.assertEqual(Select(driver.find_element(By.ID, "dealer")).first_selected_option.text, "Northwind Outlet")
        self.assertEqual(driver.find_element(By.ID, "min_score").get_attribute("value"), "0")
        self.assertEqual(Select(driver.find_element(By.ID, "order")).first_selected_option.get_attribute("value"),
                         "score")

        # Several dealers, named as the feeds' own links name them (folded): the topics of
        # either, the dealers shown chosen by their own names, and the others there to choose.
        driver.get(self.service.base + "/board/?dealer=northwind+outlet&dealer=parcel+pals")
        newest = sorted(published, key=lambda t: t["post_time"], reverse=True)
        both = [str(t["topic_id"]) for t in newest if t["Offer"]["dealer_name"] in ("Northwind Outlet", "Parcel Pals")]
        self.wait(lambda: self.shown_ids() == both, message="not the topics of both dealers")
        dealers = Select(driver.find_element(By.ID, "dealer"))
        self.wait(lambda: [o.text for o in dealers.options] == ["Bricks Bytes", "Café Olé", "Northwind Outlet",
                                                                 "Parcel Pals"], message="not every dealer to choose")
        self.assertEqual([o.text for o in dealers.all_selected_options], ["Northwind Outlet", "Parcel Pals"])
        dealers.select_by_visible_text("Bricks Bytes")
        three = [str(t["topic_id"]) for t in newest if t["Offer"]["dealer_name"] != "Café Olé"]
        self.wait(lambda: self.shown_ids() == three, message="a third dealer did not widen the slice")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)
        self.assertEqual(query, {"dealer": ["Bricks Bytes", "Northwind Outlet", "Parcel Pals"]})

        driver.get(self.service.base + "/board/?min_score=1000")
        self.wait(lambda: driver.find_element(By.ID, "count").text == "0 deals")
        self.wait(lambda: self.rows() == [] and driver.find_element(By.ID, "empty").is_displayed())

    def test_the_order_by_score_and_by_trending(self):
        published = self.published()
        self.open("?order=score")
        by_score = sorted(published, key=lambda t: (-t["score"], -t["topic_id"]))
        self.wait(lambda: self.shown_ids() == [str(t["topic_id"]) for t in by_score])
        self.open("?order=trending")
        status, body = self.service.get("/feeds/deals.json?order=trending")
        self.assertEqual(status, 200)
        trending = [str(item["_deal"]["topic_id"]) for item in json.loads(body)["items"]]
        self.wait(lambda: self.shown_ids() == trending)

    def test_an_opened_topic_shows_its_description_and_hostile_html_does_nothing(self):
        self.open()
        driver = self.driver
        self.row(102).find_element(By.CSS_SELECTOR, "h2 button").click()
        self.wait(lambda: "Monitor deal" in self.row(102).text, message="description not shown")
        self.assertEqual(self.row(102).find_element(By.CSS_SELECTOR, ".description strong").text, "deal")
        self.assertIn("First post of topic 102.", self.row(102).text)

        button = self.row(101).find_element(By.CSS_SELECTOR, "h2 button")
        button.click()
        self.wait(lambda: "Safe part" in self.row(101).text)
        self.assertEqual(button.get_attribute("aria-expanded"), "true")
        box = self.row(101).find_element(By.CSS_SELECTOR, ".description")
        for selector in ("script", "img", "iframe", "svg", "[style]", "[onerror]", "[onmouseover]"):
            self.assertEqual(box.find_elements(By.CSS_SELECTOR, selector), [], selector)
        hrefs = [a.get_attribute("href") for a in box.find_elements(By.CSS_SELECTOR, "a[href]")]
        self.assertEqual(hrefs, ["https://shop.example.com/x"])
        self.assertIn("click me", box.text)
        self.assertIn("encoded", box.text)
        # What the allow-list keeps, it keeps as markup; the rest as text.
        self.assertEqual(box.find_element(By.CSS_SELECTOR, "b").text, "bold & safe")
        self.assertEqual(box.find_element(By.CSS_SELECTOR, "b i").text, "safe")
        self.assertIn("tail <text>", box.text)
        self.assertNotIn("pwned", box.text)
        attributes = driver.execute_script(
            "return [...arguments[0].querySelectorAll('*')].flatMap(e => [...e.attributes].map(a => a.name))", box)
        self.assertLessEqual(set(attributes), {"class", "href", "target", "rel"})
        for a in box.find_elements(By.TAG_NAME, "a"):
            if a.get_attribute("href") is None:
                a.click()
        webdriver.ActionChains(driver).move_to_element(box).perform()
        time.sleep(0.3)
        self.assertIsNone(driver.execute_script("return window.pwned"))
        self.assertEqual(driver.current_url.split("?")[0], self.service.base + "/board/")

        self.row(103).find_element(By.CSS_SELECTOR, "h2 button").click()
        self.wait(lambda: "could not be asked" in self.row(103).text, message="no message for a 500")
        # Not even a refusal by the page's policy: nothing of it was tried.
        self.assertEqual([e for e in self.console_errors() if "/api/v1/topics/103" not in e["message"]], [])

    def test_a_topic_gone_from_the_list_says_so(self):
        driver = chrome()
        try:
            # Without the live stream the page keeps showing a topic the service has dropped.
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/events*"]})
            driver.get(self.service.base + "/board/")
            WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, '#deals > li[data-topic-id="105"]'))
            self.forum.set_topics(listing()[:4])
            self.service.wait_for_list(lambda ts: all(t["topic_id"] != 105 for t in ts))
            row = driver.find_element(By.CSS_SELECTOR, '#deals > li[data-topic-id="105"]')
            row.find_element(By.CSS_SELECTOR, "h2 button").click()
            WebDriverWait(driver, 20).until(lambda d: "no longer on the list" in row.text)
        finally:
            driver.quit()
            shutil.rmtree(driver.profile_dir, ignore_errors=True)

    def test_a_publication_changes_the_page_without_a_reload(self):
        self.open()
        driver = self.driver
        self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
        driver.execute_script("window.sameDocument = true")
        # Lists the page asks for from now on: none, if the change comes by the event alone.
        driver.execute_script(
            "window.listLoads = 0; const ask = window.fetch;"
            "window.fetch = (url, init) => { if (String(url).includes('/feeds/')) window.listLoads++;"
            " return ask(url, init); };")
        changed = listing()
        changed[0]["votes"] = {"total_up": 40, "total_down": 2}
        changed.append(topic(106, "Winter tyres, set of 4", "Parcel Pals", 5, 0, 1))
        self.forum.set_topics(changed[1:] + changed[:1])
        self.wait(lambda: "Score 38" in self.row(101).text, message="score not updated live")
        self.wait(lambda: "106" in self.shown_ids(), message="new topic not added live")
        self.assertTrue(driver.execute_script("return window.sameDocument === true"))
        # Made from the event's record, with every field a card of the feed's has.
        self.assertEqual(driver.execute_script("return window.listLoads"), 0)
        (added,) = [t for t in self.published() if t["topic_id"] == 106]
        self.assert_row_shows(added)
        self.assertIn("changed", driver.find_element(By.ID, "announcer").text)
        # Marked new, not as a change of votes.
        added_card, changed_card = self.card(106), self.card(101)
        self.assertIn("fresh", added_card["classes"])
        self.assertEqual([text.lower() for text in added_card["fresh"]], ["new"])
        self.assertEqual(changed_card["fresh"], [])
        self.assertEqual(self.console_errors(), [])

    def test_a_change_too_large_for_an_event_reloads_the_list_as_published(self):
        self.open()
        driver = self.driver
        self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
        driver.execute_script("window.sameDocument = true")
        changed = listing()
        changed[0]["votes"] = {"total_up": 40, "total_down": 2}
        # Some 400 new records: the change is sent as a reset, and the list reloaded.
        many = [topic(2000 + i, "Bulk deal %d" % i, "Parcel Pals", 1, 0, 30) for i in range(400)]
        self.forum.set_topics(changed + many)
        self.wait(lambda: len(self.rows()) == 405, message="the list was not reloaded")
        # New since the list the page had, the same as if they came one by one.
        self.wait(lambda: self.driver.title == "(400 new) Deals board")
        self.wait(lambda: "Score 38" in self.row(101).text, message="a shown card kept its old score")
        self.assertTrue(driver.execute_script("return window.sameDocument === true"))

    def test_a_card_that_moves_keeps_the_keyboard_focus(self):
        self.open("?order=score")
        driver = self.driver
        self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
        button = self.row(101).find_element(By.CSS_SELECTOR, "h2 button")
        driver.execute_script("arguments[0].focus()", button)
        changed = listing()
        changed[0]["votes"] = {"total_up": 40, "total_down": 2}  # 101 moves to the top
        self.forum.set_topics(changed)
        self.wait(lambda: self.shown_ids()[0] == "101", message="the order did not follow the score")
        self.assertEqual(driver.switch_to.active_element, button)
        driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: button.get_attribute("aria-expanded") == "true")

    def test_keyboard_alone_reaches_the_filters_and_opens_a_topic(self):
        self.open()
        driver = self.driver
        body = driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        self.assertEqual(driver.switch_to.active_element.get_attribute("id"), "q")
        for field in ("dealer", "min_score", "min_score_per_hour", "max_price", "max_age", "order"):
            driver.switch_to.active_element.send_keys(Keys.TAB)
            self.assertEqual(driver.switch_to.active_element.get_attribute("id"), field)
        # Past the toolbar (the chosen view's tab alone, mark all seen off with
        # nothing new) to the first card.
        driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(driver.switch_to.active_element.get_attribute("id"), "view-live")
        driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(driver.switch_to.active_element.text, "Subscribe")
        driver.switch_to.active_element.send_keys(Keys.TAB)
        first = driver.switch_to.active_element
        self.assertEqual(first.get_attribute("aria-expanded"), "false")
        self.assertEqual(first, self.rows()[0].find_element(By.CSS_SELECTOR, "h2 button"))
        first.send_keys(Keys.ENTER)
        self.wait(lambda: first.get_attribute("aria-expanded") == "true")

    def test_no_serious_accessibility_violation_light_or_dark_and_screenshots(self):
        # New, hot, cold and ended cards among them, so that every mark is checked.
        before = listing() + PRICED[:1]
        before[3]["votes"] = {"total_up": 400, "total_down": 0}
        self.set_list(before)
        for dark in (False, True):
            driver = chrome(dark=dark)
            try:
                for width in (1280, 360):
                    phone(driver, width, 780)
                    driver.get(self.service.base + "/board/")
                    WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#deals > li.deal"))
                    if width == 1280:
                        changed = before[1:] + [topic(106, "Winter tyres, set of 4", "Parcel Pals", 5, 0, 1)]
                        self.set_list(changed)
                        WebDriverWait(driver, 20).until(
                            lambda d: d.find_elements(By.CSS_SELECTOR, "li.ended") and d.find_elements(By.CSS_SELECTOR, "li.fresh"))
                        self.assertTrue(driver.find_elements(By.CSS_SELECTOR, "li.hot"))
                        self.assertTrue(driver.find_elements(By.CSS_SELECTOR, "li.cold"))
                        driver.find_element(By.CSS_SELECTOR, "#subscribe summary").click()
                    self.check_and_shoot("board", dark, width, driver)
                    self.set_list(before)
            finally:
                driver.quit()
                shutil.rmtree(driver.profile_dir, ignore_errors=True)

    def test_new_and_seen_are_remembered_and_an_ended_topic_stays_until_dismissed(self):
        driver = self.driver
        self.open()
        self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
        # A first visit: what is listed counts as seen.
        self.assertEqual(self.fresh_ids(), [])
        self.assertEqual(driver.title, "Deals board")
        self.assertFalse(driver.find_element(By.ID, "mark-seen").is_enabled())

        # Arriving live: new, which a change of votes is not.
        button = self.row(105).find_element(By.CSS_SELECTOR, "h2 button")
        driver.execute_script("arguments[0].focus()", button)
        changed = listing()[:4] + [topic(106, "Winter tyres, set of 4", "Parcel Pals", 5, 0, 1)]
        changed[0]["votes"] = {"total_up": 40, "total_down": 2}
        self.forum.set_topics(changed)
        self.wait(lambda: self.fresh_ids() == ["106"], message="the new topic is not marked new")
        self.assertEqual(driver.title, "(1 new) Deals board")
        self.assertIn("1 new", driver.find_element(By.ID, "new-count").text)
        self.wait(lambda: "Score 38" in self.row(101).text)
        self.assertNotIn("fresh", self.row(101).get_attribute("class").split())

        # Gone from the list: ended, where it was, with the focus it had.
        ended = self.row(105)
        self.wait(lambda: "ended" in ended.get_attribute("class").split(), message="105 not shown as ended")
        self.assertEqual(ended.find_element(By.CSS_SELECTOR, ".mark.ended").text.lower(), "ended")
        self.assertEqual(driver.switch_to.active_element, button)
        self.assertEqual(driver.find_element(By.ID, "count").text, "5 deals")
        dismiss = ended.find_element(By.CSS_SELECTOR, "button.dismiss")
        driver.execute_script("arguments[0].focus()", dismiss)
        dismiss.send_keys(Keys.ENTER)
        self.wait(lambda: "105" not in self.shown_ids(), message="dismissed, still shown")
        # The focus goes on to a card rather than to the page.
        self.assertEqual(driver.switch_to.active_element.tag_name, "button")
        self.assertIsNotNone(driver.switch_to.active_element.get_attribute("aria-expanded"))

        # Remembered across a reload; opening a topic sees it.
        driver.refresh()
        self.wait(lambda: self.fresh_ids() == ["106"], message="the new mark was not remembered")
        self.row(106).find_element(By.CSS_SELECTOR, "h2 button").click()
        self.wait(lambda: self.fresh_ids() == [] and driver.title == "Deals board")

        # New since the last visit: listed while the reader was away.
        driver.get("about:blank")
        self.set_list(changed + [topic(107, "Standing desk", "Bricks Bytes", 2, 0, 3),
                                 topic(108, "Desk lamp", "Bricks Bytes", 2, 0, 4)])
        self.open()
        self.wait(lambda: self.fresh_ids() == ["107", "108"], message="what came meanwhile is not new")
        self.assertEqual(driver.title, "(2 new) Deals board")
        driver.find_element(By.ID, "mark-seen").click()
        self.wait(lambda: self.fresh_ids() == [] and driver.title == "Deals board")
        driver.refresh()
        self.wait_rows()
        self.wait(lambda: len(self.rows()) == 7)
        self.assertEqual(self.fresh_ids(), [])

    def test_without_an_archive_there_is_no_chart_and_the_past_view_says_so(self):
        self.open()
        driver = self.driver
        driver.get_log("browser")  # what earlier tests left
        self.row(102).find_element(By.CSS_SELECTOR, "h2 button").click()
        self.wait(lambda: "Monitor deal" in self.row(102).text, message="description not shown")
        self.assertEqual(self.row(102).find_elements(By.CSS_SELECTOR, ".chart, svg"), [])
        self.assertNotIn("Score over time", self.row(102).text)
        driver.find_element(By.ID, "view-past").click()
        past = driver.find_element(By.ID, "past")
        self.wait(lambda: "archive is off" in past.text, message="the past view does not say the archive is off")
        self.assertFalse(driver.find_element(By.ID, "deals").is_displayed())
        self.assertFalse(driver.find_element(By.ID, "past-ended").is_displayed())
        self.assertFalse(driver.find_element(By.ID, "past-more").is_displayed())
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#past-deals > li"), [])
        # Another search, back and forth between the views, says the same.
        driver.find_element(By.ID, "q").send_keys("hub")
        driver.find_element(By.ID, "view-live").click()
        self.wait(lambda: self.shown_ids() == ["101"])
        driver.find_element(By.ID, "view-past").click()
        self.assertIn("archive is off", past.text)
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#past-deals > li"), [])
        # Told once, by the 404 of the topic opened first; not asked again.
        asked = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('/archive/'))")
        self.assertEqual(asked, [self.service.base + "/archive/topics/102"])
        self.assertEqual(self.console_errors(), [])

    def fresh_ids(self):
        return sorted(r.get_attribute("data-topic-id") for r in
                      self.driver.find_elements(By.CSS_SELECTOR, "#deals > li.fresh"))

    def test_hot_cold_views_and_the_trend(self):
        driver = self.driver
        self.open()
        self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
        changed = listing()
        changed[3]["votes"] = {"total_up": 2000, "total_down": 0}  # a jump: thousands an hour
        changed[2]["votes"] = {"total_up": 3, "total_down": 41}
        changed[1]["total_views"] = 12345
        self.set_list(changed)
        self.wait(lambda: "hot" in self.row(104).get_attribute("class").split(), message="104 is not hot")
        self.assertEqual(self.row(104).find_element(By.CSS_SELECTOR, ".mark.hot").text.lower(), "hot")
        self.assertRegex(self.row(104).find_element(By.CSS_SELECTOR, ".rate").text, r"^trend \+\d+(\.\d)?[kM]/h$")
        self.assertIn("cold", self.row(103).get_attribute("class").split())
        self.assertIn("Score -38", self.row(103).text)
        self.wait(lambda: "12k views" in self.row(102).text, message="views not shown")
        # The list is too short to have a tenth: hot is what passes the threshold.
        status, body = self.service.get("/feeds/deals.json")
        for t in [item["_deal"] for item in json.loads(body)["items"]]:
            self.assertEqual("hot" in self.row(t["topic_id"]).get_attribute("class").split(),
                             t["score_per_hour"] >= 60, t)

    def test_the_feeds_of_the_current_filter(self):
        driver = self.driver
        self.open("?q=monitor&min_score=1&order=score")

        def alternates():
            return {e.get_attribute("type"): e.get_attribute("href")
                    for e in driver.find_elements(By.CSS_SELECTOR, 'head link[rel="alternate"]')}

        base = self.service.base + "/feeds/deals."
        query = "?q=monitor&min_score=1&order=score"
        self.assertEqual(alternates(), {"application/atom+xml": base + "atom" + query,
                                        "application/rss+xml": base + "rss" + query,
                                        "application/feed+json": base + "json" + query})
        # The feed says what the board shows.
        status, body = self.service.get("/feeds/deals.json" + query)
        self.assertEqual(status, 200)
        self.assertEqual([str(i["_deal"]["topic_id"]) for i in json.loads(body)["items"]], self.shown_ids())
        for href in alternates().values():
            self.assertEqual(self.service.get(href[len(self.service.base):])[0], 200, href)

        search = driver.find_element(By.ID, "q")
        search.clear()
        search.send_keys("hub")
        self.wait(lambda: alternates()["application/atom+xml"] == base + "atom?q=hub&min_score=1&order=score",
                  message="the feeds did not follow the filter")
        driver.find_element(By.CSS_SELECTOR, "#subscribe summary").click()
        shown = [e.get_attribute("value") for e in driver.find_elements(By.CSS_SELECTOR, "#feed-list input")]
        self.assertEqual(shown, [base + f + "?q=hub&min_score=1&order=score" for f in ("atom", "rss", "json")])
        opml = driver.find_element(By.ID, "opml").get_attribute("href")
        self.assertEqual(opml, base + "opml?q=hub&min_score=1&order=score")
        self.assertEqual(self.service.get(opml[len(self.service.base):])[0], 200, opml)
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.service.base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        driver.find_elements(By.CSS_SELECTOR, "#feed-list button.copy")[2].click()
        self.wait(lambda: "Copied" in driver.find_element(By.ID, "announcer").text)
        copied = driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; navigator.clipboard.readText().then(done, e => done(String(e)));")
        self.assertEqual(copied, base + "json?q=hub&min_score=1&order=score")

    def card_prices(self):
        """Each shown card's price as the reader sees it, '' where it shows none, in the page's order."""
        return self.driver.execute_script("""
            return [...document.querySelectorAll('#deals > li.deal')].map(li => {
              const p = li.querySelector('.facts .price');
              return [li.dataset.topicId, p.hidden ? '' : p.textContent];
            });""")

    def test_prices_on_the_cards_the_order_by_price_and_a_highest_price(self):
        self.set_list(listing() + PRICED)
        self.driver.get_log("browser")  # what earlier tests left
        status, body = self.service.get("/feeds/deals.json?order=price")
        self.assertEqual(status, 200)
        deals = [item["_deal"] for item in json.loads(body)["items"]]
        self.assertEqual({d["topic_id"]: d["price"] for d in deals if d["price"]},
                         {201: {"amount": "49.99", "currency": "USD"}, 202: {"amount": "7", "currency": "USD"},
                          203: {"amount": "12.50", "currency": "USD"}})
        self.open("?order=price")
        # The cheapest first, those without a price after them, as the feed of that order has them.
        cheapest = [["202", "$7.00"], ["203", "$12.50"], ["201", "$49.99"]]
        unpriced = [[str(d["topic_id"]), ""] for d in deals if not d["price"]]
        self.wait(lambda: self.card_prices() == cheapest + unpriced, message="not in price order")
        self.assertEqual(Select(self.driver.find_element(By.ID, "order")).first_selected_option.text,
                         "Lowest price")

        # A highest price narrows at once, and the address says so.
        self.driver.find_element(By.ID, "max_price").send_keys("12.5")
        self.wait(lambda: self.card_prices() == cheapest[:2], message="the highest price did not narrow")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.driver.current_url).query)
        self.assertEqual(query, {"max_price": ["12.5"], "order": ["price"]})
        # Kept across a reload: the slice comes from the service.
        self.driver.refresh()
        self.wait(lambda: self.card_prices() == cheapest[:2], message="the reloaded slice differs")
        self.assertEqual(self.driver.find_element(By.ID, "max_price").get_attribute("value"), "12.5")
        self.assertEqual(self.console_errors(), [])

    def test_a_filtered_board_follows_its_own_slice(self):
        driver = chrome()
        try:
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_STREAMS})
            driver.get(self.service.base + "/board/?q=hub")
            streams = lambda: driver.execute_script("return window.streams")  # noqa: E731
            shown = lambda: [r.get_attribute("data-topic-id")  # noqa: E731
                             for r in driver.find_elements(By.CSS_SELECTOR, "#deals > li.deal")]
            self.wait(lambda: shown() == ["101"], message="not the slice of the search")
            self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live")
            self.assertEqual([s["url"] for s in streams()], [self.service.base + "/events?q=hub"])

            # 106 comes into the slice, 101 leaves it; 102, outside it, changes unseen.
            changed = listing()[1:] + [topic(106, "Hub for USB-C, 4 ports", "Parcel Pals", 5, 0, 1)]
            changed[0]["votes"] = {"total_up": 50, "total_down": 1}
            self.set_list(changed)
            self.wait(lambda: shown() == ["106", "101"], message="the slice did not follow its stream")
            gone = driver.find_element(By.CSS_SELECTOR, '#deals > li[data-topic-id="101"]')
            self.assertIn("ended", gone.get_attribute("class").split())
            # It left this filter's slice: ended, or no longer matching.
            self.assertEqual(gone.find_element(By.CSS_SELECTOR, ".mark.ended").text.lower(), "gone")
            changes = [e["data"] for e in streams()[0]["events"] if e["name"] == "publication"]
            self.assertTrue(changes)
            for c in changes:
                self.assertLessEqual({t["topic_id"] for t in c.get("added", [])}, {106})
                self.assertLessEqual({t["topic_id"] for t in c.get("changed", [])}, {101, 106}, c)

            # Another filter: the old stream closed, the new one of its slice, and its changes shown.
            search = driver.find_element(By.ID, "q")
            search.clear()
            search.send_keys("monitor")
            self.wait(lambda: shown() == ["102"], message="the new slice was not shown")
            # A slow typist's pauses may have followed a word on the way; every stream but the last is closed.
            self.wait(lambda: streams()[-1]["url"] == self.service.base + "/events?q=monitor",
                      message="no stream of the new filter")
            self.assertEqual([s["closed"] for s in streams()], [True] * (len(streams()) - 1) + [False])
            self.assertIn("Score 49", driver.find_element(By.CSS_SELECTOR, '#deals > li[data-topic-id="102"]').text)
            self.wait(lambda: "live" in driver.find_element(By.ID, "status").text, message="never live again")
            changed[0]["votes"] = {"total_up": 60, "total_down": 1}
            self.set_list(changed)
            self.wait(lambda: "Score 59" in driver.find_element(
                By.CSS_SELECTOR, '#deals > li[data-topic-id="102"]').text, message="the new slice is not live")
        finally:
            driver.quit()
            shutil.rmtree(driver.profile_dir, ignore_errors=True)

    def test_on_a_phone(self):
        many = listing() + [topic(200 + i, "Phone deal number %d with a longer title" % i, "Parcel Pals", i, 0, 30 + i)
                            for i in range(60)]
        self.set_list(many)
        driver = chrome()
        try:
            phone(driver, 360, 780)
            driver.get(self.service.base + "/board/")
            WebDriverWait(driver, 20).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#deals > li.deal")) == 65)
            height = driver.execute_script("return innerHeight")
            self.assertEqual(height, 780)
            # The header and filters within a quarter of the first screen, four titles and more below them.
            top = driver.execute_script("return document.getElementById('deals').getBoundingClientRect().top")
            self.assertLessEqual(top, height / 4)
            bottoms = driver.execute_script(
                "return [...document.querySelectorAll('#deals h2')].map(h => h.getBoundingClientRect().bottom)")
            self.assertGreaterEqual(len([b for b in bottoms if b <= height]), 4)
            # The filters beyond the search fold away, and come back.
            self.assertFalse(driver.find_element(By.ID, "dealer").is_displayed())
            toggle = driver.find_element(By.ID, "more-toggle")
            toggle.click()
            self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
            self.assertTrue(driver.find_element(By.ID, "order").is_displayed())
            toggle.click()
            for row in driver.find_elements(By.CSS_SELECTOR, "#deals > li.deal")[:8]:
                self.assertEqual(row.text.count("Parcel Pals") + row.text.count("Northwind Outlet")
                                 + row.text.count("Bricks Bytes") + row.text.count("Café Olé"), 1, row.text)
            # Far down, the search is still at hand, and a way back up.
            to_top = driver.find_element(By.ID, "to-top")
            self.assertFalse(to_top.is_displayed())
            driver.execute_script("window.scrollTo(0, 4000)")
            WebDriverWait(driver, 10).until(lambda d: to_top.is_displayed())
            box = driver.execute_script("return document.getElementById('q').getBoundingClientRect().toJSON()")
            self.assertGreaterEqual(box["top"], 0)
            self.assertLessEqual(box["bottom"], height / 4)
            to_top.click()
            WebDriverWait(driver, 10).until(lambda d: d.execute_script("return scrollY") == 0)
            self.assertEqual(driver.switch_to.active_element.get_attribute("id"), "q")
        finally:
            driver.quit()
            shutil.rmtree(driver.profile_dir, ignore_errors=True)

    def test_a_topic_id_past_two_to_the_53_with_a_forum_relative_link(self):
        self.set_list(listing() + [topic(BIG, "Hi-fi amplifier", "Bricks Bytes", 7, 0, 20)])
        self.open()
        self.wait(lambda: str(BIG) in self.shown_ids(), message="the id lost its last digit")
        self.row(BIG).find_element(By.CSS_SELECTOR, "h2 button").click()
        self.wait(lambda: "The end." in self.row(BIG).text, message="the description was not shown whole")
        box = self.row(BIG).find_element(By.CSS_SELECTOR, ".description")
        self.assertIn("After the icon.", box.text)
        self.assertEqual([a.get_attribute("href") for a in box.find_elements(By.CSS_SELECTOR, "a[href]")],
                         ["https://forum.example.com/t/other-deal"])
        # And as an event brings it: added, then removed.
        self.wait(lambda: "live" in self.driver.find_element(By.ID, "status").text, message="never live")
        self.forum.set_topics(listing())
        self.wait(lambda: "ended" in self.row(BIG).get_attribute("class").split(), message="not ended by the event")
        self.forum.set_topics(listing() + [topic(BIG + 2, "Turntable", "Bricks Bytes", 7, 0, 20)])
        self.wait(lambda: str(BIG + 2) in self.shown_ids(), message="the added id lost its last digit")

    def test_an_event_that_lands_during_a_load(self):
        driver = chrome()
        try:
            # The first list the page asks for is held back until the test lets it through.
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_FIRST_LIST})
            driver.get(self.service.base + "/board/")
            WebDriverWait(driver, 20).until(lambda d: d.execute_script("return window.held === true"))
            # Added and removed are told once: a later event would not mend a list that missed them.
            changed = listing()[:4] + [topic(106, "Winter tyres, set of 4", "Parcel Pals", 5, 0, 1)]
            self.forum.set_topics(changed)
            WebDriverWait(driver, 20).until(lambda d: d.execute_script("return window.sawChange === true"))
            driver.execute_script("window.release()")
            # The list held back is the one before the change: it is asked for again.
            WebDriverWait(driver, 20).until(
                lambda d: d.find_elements(By.CSS_SELECTOR, '#deals > li[data-topic-id="106"]'))
            row = driver.find_element(By.CSS_SELECTOR, '#deals > li[data-topic-id="105"]')
            self.assertIn("ended", row.get_attribute("class").split())
            # And the next change follows on from it.
            changed[1]["votes"] = {"total_up": 50, "total_down": 1}
            self.forum.set_topics(changed)
            WebDriverWait(driver, 20).until(lambda d: "Score 49" in d.find_element(
                By.CSS_SELECTOR, '#deals > li[data-topic-id="102"]').text)
        finally:
            driver.quit()
            shutil.rmtree(driver.profile_dir, ignore_errors=True)


# A page of past deals, as the board asks for them.
PAST_PAGE = 20
LAMPS = [topic(300 + i, "Desk lamp model %d" % i, "Bricks Bytes", 1, 0, 40 + i) for i in range(PAST_PAGE + 5)]


class ArchiveBoardTest(Page, unittest.TestCase):
    """The board of a service that keeps an archive, after four publications:
    the lamps, then the listing's topics too (first seen later, so newer),
    102's score climbing twice, the second time as 105 and the lamps leave."""

    @classmethod
    def setUpClass(cls):
        cls.forum = Forum(LAMPS, {102: "<p>Monitor <strong>deal</strong></p>"})
        cls.service = Service(BINARY, cls.forum, archive=True)
        try:
            cls.service.wait_for_list()
            climbing = listing()
            publish(cls.forum, cls.service, climbing + LAMPS)
            climbing[1]["votes"] = {"total_up": 45, "total_down": 1}
            publish(cls.forum, cls.service, climbing + LAMPS)
            climbing[1]["votes"] = {"total_up": 60, "total_down": 1}
            publish(cls.forum, cls.service, climbing[:4])
        except BaseException:
            cls.service.close()
            cls.forum.close()
            raise
        cls.driver = chrome()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_dir, ignore_errors=True)
        cls.service.close()
        cls.forum.close()

    def past_cards(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#past-deals > li.deal")

    def past_ids(self, selector=""):
        # Read at once: the cards are replaced under a search.
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#past-deals > li.deal' + arguments[0])]"
            ".map(c => c.dataset.topicId)", selector)

    def chart_of(self, card):
        self.wait(lambda: card.find_elements(By.CSS_SELECTOR, ".details .chart-plot"), message="no chart")
        return card.find_element(By.CSS_SELECTOR, ".details .chart-plot")

    def archive_errors(self):
        # A topic gone from the list answers 404 to its details; nothing else may complain.
        return [e for e in self.console_errors() if not re.search(r"/api/v1/topics/(105|3\d\d) ", e["message"])]

    def test_past_deals_find_the_topics_that_left_the_list_page_by_page(self):
        driver = self.driver
        self.open()
        self.assertEqual(sorted(self.shown_ids()), ["101", "102", "103", "104"])
        live = driver.find_element(By.ID, "view-live")
        driver.execute_script("arguments[0].focus()", live)
        live.send_keys(Keys.ARROW_RIGHT)
        tab = driver.switch_to.active_element
        self.assertEqual((tab.get_attribute("id"), tab.get_attribute("aria-selected")), ("view-past", "true"))
        self.assertEqual((live.get_attribute("aria-selected"), live.get_attribute("tabindex")), ("false", "-1"))
        self.assertFalse(driver.find_element(By.ID, "deals").is_displayed())
        # Everything published, listed or not, the newest first; pages as the archive cuts them.
        newest = ["105", "104", "103", "102", "101"] + [str(t["topic_id"]) for t in reversed(LAMPS)]
        self.wait(lambda: self.past_ids() == newest[:PAST_PAGE], message="no first page of past deals")
        self.assertIn("more below", driver.find_element(By.ID, "past-status").text)
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#past-deals .mark.listed")), 4)

        driver.find_element(By.ID, "past-ended").click()
        ended = sorted(["105"] + [str(t["topic_id"]) for t in LAMPS])
        self.wait(lambda: len(self.past_ids(".ended")) == PAST_PAGE and set(self.past_ids()) <= set(ended),
                  message="not the ended topics alone")
        more = driver.find_element(By.ID, "past-more")
        driver.execute_script("arguments[0].focus()", more)
        more.send_keys(Keys.ENTER)
        self.wait(lambda: len(self.past_cards()) == len(ended), message="the next page did not follow")
        self.assertEqual(sorted(self.past_ids()), ended)
        self.assertFalse(more.is_displayed())
        # The focus goes on to the first card the last page brought.
        self.assertEqual(driver.switch_to.active_element,
                         self.past_cards()[PAST_PAGE].find_element(By.CSS_SELECTOR, "h2 button"))
        self.assertEqual(driver.find_element(By.ID, "past-status").text, "%d past deals" % len(ended))

        # The board's search words narrow the past deals too.
        driver.find_element(By.ID, "q").send_keys("torch")
        # Typed slowly, the start of the word may be searched first, its cards replaced by the whole word's.
        self.wait(lambda: self.past_ids() == ["105"] and driver.execute_script(
            "return performance.getEntriesByType('resource').some(e => e.name.includes('/archive/topics?q=torch&'))"),
            message="the search did not narrow the past deals")
        card = self.past_cards()[0]
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".mark.ended").text.lower(), "ended")
        self.assertIn("Peak score 1", card.text)
        self.assertIn("Crème brûlée torch", card.text)
        status, body = self.service.get("/archive/topics/105")
        self.assertEqual(status, 200)
        when = card.find_element(By.CSS_SELECTOR, ".ended-at time")
        self.assertEqual(when.get_attribute("datetime"), json.loads(body)["ended_at"])
        self.assertRegex(card.find_element(By.CSS_SELECTOR, ".ended-at").text, r"^ended (just now|\d+ min ago)$")
        links = [a.get_attribute("href") for a in card.find_elements(By.CSS_SELECTOR, ".links a")]
        self.assertEqual(links, ["https://cafol.example.com/p/105", "https://forum.example.com/t/deal-105"])
        # Opened from the keyboard: gone from the forum's list, its score kept.
        title = card.find_element(By.CSS_SELECTOR, "h2 button")
        driver.execute_script("arguments[0].focus()", title)
        title.send_keys(Keys.ENTER)
        chart = self.chart_of(card)
        self.assertIn("no longer on the list", card.text)
        self.assertRegex(chart.get_attribute("aria-label"), r"^score steady at 1 (within a minute|over \d+ min)$")
        self.assertEqual(self.archive_errors(), [])

    def test_an_opened_topic_shows_its_score_over_time(self):
        driver = self.driver
        self.open()
        card = self.row(102)
        card.find_element(By.CSS_SELECTOR, "h2 button").click()
        chart = self.chart_of(card)
        self.assertIn("Monitor deal", card.text)
        label = chart.get_attribute("aria-label")
        self.assertRegex(label, r"^score from 29 to 59 (within a minute|over \d+ min)$")
        self.assertEqual(chart.get_attribute("role"), "img")
        self.assertEqual(chart.find_element(By.TAG_NAME, "title").get_attribute("textContent"), label)
        points = [tuple(map(float, p.split(","))) for p in
                  chart.find_element(By.TAG_NAME, "polyline").get_attribute("points").split()]
        # Three scores, two steps up (the highest at the top), left to right.
        self.assertGreaterEqual(len(points), 5)
        self.assertEqual(len({y for _, y in points}), 3)
        self.assertGreater(points[0][1], points[-1][1])
        self.assertEqual([x for x, _ in points], sorted(x for x, _ in points))
        # The policy refuses style attributes; the chart has none to refuse.
        self.assertEqual(card.find_elements(By.CSS_SELECTOR, ".chart [style]"), [])
        self.assertEqual(self.archive_errors(), [])

    def test_no_serious_accessibility_violation_in_the_past_view_and_screenshots(self):
        driver = self.driver
        for dark in (False, True):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
            for width in (1280, 360):
                phone(driver, width, 780)
                self.open()
                driver.find_element(By.ID, "view-past").click()
                # Ended and listed ones, and a climbing score's chart.
                self.wait(lambda: self.past_ids()[:4] == ["105", "104", "103", "102"], message="no past deals shown")
                card = driver.find_element(By.CSS_SELECTOR, '#past-deals > li[data-topic-id="102"]')
                card.find_element(By.CSS_SELECTOR, "h2 button").click()
                self.chart_of(card)
                self.check_and_shoot("board-past", dark, width)
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# Holds the page's first list until window.release(), and notes when a
# publication that adds topic 106 has reached the page.
HOLD_FIRST_LIST = """
(() => {
  const ask = window.fetch;
  let first = true;
  window.fetch = (url, init) => {
    if (!first || !String(url).includes('/feeds/')) return ask(url, init);
    first = false;
    const answer = ask(url, init);
    window.held = true;
    return new Promise((resolve) => { window.release = () => resolve(answer); });
  };
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('publication', (e) => {
        const change = JSON.parse(e.data);
        if ((change.added || []).some((t) => t.topic_id === 106)) window.sawChange = true;
      });
    }
  };
})();
"""


# Notes each event stream the page opens: its address, the events it
# brought, and whether the page closed it.
RECORD_STREAMS = """
(() => {
  window.streams = [];
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(url, ...rest) {
      super(url, ...rest);
      const entry = { url: new URL(url, location.href).href, events: [], closed: false };
      window.streams.push(entry);
      const close = this.close.bind(this);
      this.close = () => { entry.closed = true; close(); };
      for (const name of ['hello', 'publication', 'reset']) {
        this.addEventListener(name, (e) => entry.events.push({ name, data: JSON.parse(e.data) }));
      }
    }
  };
})();
"""


def phone(driver, width, height):
    """The viewport of `width` by `height` CSS pixels, as a phone's."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

if __name__ == "__main__":
    unittest.main(verbosity=2)
