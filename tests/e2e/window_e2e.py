#!/usr/bin/python3
"""The real `ovira` window, driven from outside as a student would.

Starts the reference examination server with the demo student, an X server
(Xvfb) and the client built by this tree, all inside the D-Bus session that
`dbus-run-session` gives this script, so the client appears on the
accessibility bus. Through the accessibility tree it signs in, reads and
accepts the Terms with a signature drawn by real mouse strokes (xdotool),
finds the two demo exams, refreshes the list, opens a released paper and
signs out; then it checks the server's rows.

Run: dbus-run-session -- /usr/bin/python3 window_e2e.py --ovira BIN --server BIN
     --assets DIR --out DIR
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

PASSWORD = "e2e-pass-2026"


class Failure(Exception):
    pass


class Run:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="ovira-e2e-")
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.procs = []
        self.display = None
        self.step_name = "start"

    # ---- processes --------------------------------------------------------

    def spawn(self, cmd, env=None, name="proc"):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        p = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs.append((name, p))
        return p

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)

    def log_text(self, name):
        path = os.path.join(self.tmp, name + ".log")
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def start_server(self):
        self.db = os.path.join(self.tmp, "server.db")
        env = dict(os.environ, OVIRA_SIGNING_SECRET="e2e-secret")
        self.spawn([self.args.server, "--db", self.db, "--demo", "--demo-password", PASSWORD,
                    "--port", "0"], env=env, name="server")
        deadline = time.time() + 60
        while time.time() < deadline:
            m = re.search(r'"listening"\s*:\s*"(http://[^"]+)"', self.log_text("server"))
            if m:
                self.url = m.group(1)
                return
            time.sleep(0.1)
        raise Failure("the exam server did not start:\n" + self.log_text("server"))

    def admin(self, *args):
        cmd = [self.args.server, args[0], "--db", self.db] + list(args[1:])
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Failure("admin %s failed: %s" % (args[0], r.stderr))
        return r.stdout

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                              "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.tmp, "xvfb.log"), "wb"),
                             start_new_session=True)
        self.procs.append(("xvfb", p))
        os.close(write_fd)
        number = b""
        deadline = time.time() + 30
        while time.time() < deadline and not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise Failure("Xvfb did not start: " + self.log_text("xvfb"))
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display

    def start_client(self):
        # An installed layout in a temporary folder: the program beside its
        # install marker and assets, a private home for the data folder.
        # A second start (after a crash) reuses the same folders and store.
        inst = os.path.join(self.tmp, "install")
        if os.path.exists(inst):
            self.client = self.spawn([os.path.join(inst, "ovira")], env=self.client_env,
                                     name="ovira2")
            return
        os.makedirs(os.path.join(inst, "app", "ui"))
        shutil.copy2(self.args.ovira, os.path.join(inst, "ovira"))
        open(os.path.join(inst, "ovira.installed"), "w").close()
        os.symlink(self.args.assets, os.path.join(inst, "app", "ui", "assets"))
        # The desktop's file opener, replaced by one that notes what it was given.
        fake_bin = os.path.join(self.tmp, "fakebin")
        os.makedirs(fake_bin)
        self.opened_file = os.path.join(self.tmp, "opened.txt")
        with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_file)
        os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "API_BASE_URL": self.url,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "PATH": fake_bin + ":" + env.get("PATH", "/usr/bin:/bin"),
            "ASAN_OPTIONS": "detect_leaks=0",
            "OVIRA_UI_OS": "windows",
        })
        env.pop("QT_QPA_PLATFORMTHEME", None)
        self.client_env = env
        self.client = self.spawn([os.path.join(inst, "ovira")], env=env, name="ovira")

    # ---- evidence on failure --------------------------------------------------

    def screenshot(self, name):
        path = os.path.join(self.out, name + ".png")
        try:
            from PIL import ImageGrab
            ImageGrab.grab(xdisplay=self.display).save(path)
            return path
        except Exception as e:  # the screenshot is a help, never the failure
            try:
                xwd = os.path.join(self.out, name + ".xwd")
                subprocess.run(["xwd", "-root", "-display", self.display, "-out", xwd],
                               timeout=20, check=True)
                return xwd
            except Exception:
                return "no screenshot (%s)" % e

    # ---- accessibility --------------------------------------------------------

    def app(self):
        import pyatspi
        # Take in the bus's news (an application that started or died)
        # before reading the cached list of applications.
        try:
            from gi.repository import GLib
            ctx = GLib.MainContext.default()
            while ctx.pending():
                ctx.iteration(False)
        except Exception:
            pass
        desktop = pyatspi.Registry.getDesktop(0)
        try:
            desktop.clear_cache()
        except Exception:
            pass
        # Newest first: after a crash the dead instance may still be listed.
        for i in reversed(range(desktop.childCount)):
            a = desktop.getChildAtIndex(i)
            try:
                if a is not None and "ovira" in (a.name or "").lower() and a.childCount > 0:
                    return a
            except Exception:
                continue
        return None

    def find_all(self, role, name=None, contains=None, showing=True):
        import pyatspi
        app = self.app()
        if app is None:
            return []
        found = []

        def walk(acc, depth):
            if acc is None or depth > 40:
                return
            try:
                state = acc.getState()
                if showing and not state.contains(pyatspi.STATE_SHOWING) and depth > 1:
                    return
                r = acc.getRoleName()
                n = acc.name or ""
                if r == role and (name is None or n == name) and (contains is None or contains in n):
                    found.append(acc)
                for i in range(acc.childCount):
                    walk(acc.getChildAtIndex(i), depth + 1)
            except Exception:
                return

        walk(app, 0)
        return found

    def wait(self, what, fn, timeout=40):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = fn()
                if last:
                    return last
            except Exception as e:
                last = e
            time.sleep(0.25)
        raise Failure("timed out waiting for %s (last: %r)" % (what, last))

    def wait_one(self, role, name=None, contains=None, timeout=40):
        return self.wait("%s %r" % (role, name or contains),
                         lambda: (self.find_all(role, name, contains) or [None])[0], timeout)

    def press(self, acc):
        acc.queryAction().doAction(0)

    def enabled(self, acc):
        import pyatspi
        return acc.getState().contains(pyatspi.STATE_ENABLED)

    def set_text(self, acc, text):
        acc.queryEditableText().setTextContents(text)

    def text_of(self, acc):
        t = acc.queryText()
        return t.getText(0, -1)

    def centre(self, acc):
        import pyatspi
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=30,
                       env=dict(os.environ, DISPLAY=self.display))

    def dump_tree(self):
        lines = []
        app = self.app()

        def walk(acc, depth):
            if acc is None or depth > 30:
                return
            try:
                lines.append("  " * depth + "%s %r" % (acc.getRoleName(), acc.name))
                for i in range(acc.childCount):
                    walk(acc.getChildAtIndex(i), depth + 1)
            except Exception:
                pass

        walk(app, 0)
        return "\n".join(lines[:400])

    # ---- the student's path -----------------------------------------------------

    def step(self, name):
        self.step_name = name
        print("e2e: " + name, flush=True)

    def run(self):
        self.step("start the exam server, Xvfb and the client")
        self.start_server()
        self.start_xvfb()
        self.start_client()
        self.wait("the client on the accessibility bus", self.app, timeout=90)

        self.step("sign in as the demo student")
        user = self.wait_one("text", "Username or form number", timeout=90)
        password = self.wait_one("password text", "Password")
        self.set_text(user, "demo")
        self.set_text(password, PASSWORD)
        self.press(self.wait_one("push button", "Sign in"))

        self.step("read the Terms to the end, tick, sign and accept")
        box = self.wait_one("check box", "I have read and agree to the Terms & Conditions.")
        # The document view (read-only text) holds the scroll bars; the title
        # label of the same name holds nothing.
        doc = self.wait("the Terms text", lambda: next(
            (a for role in ("text", "label", "document text")
             for a in self.find_all(role, "Terms & Conditions") if a.childCount > 0), None))
        x, y, w, h = self.centre(doc)
        self.xdotool("mousemove", x + w // 2, y + h // 2)
        self.xdotool("click", "--repeat", 30, "--delay", 30, 5)
        self.wait("the agreement box to open", lambda: self.enabled(box))
        self.press(box)
        pad = self.wait("the signature box", self.find_signature_box)
        x, y, w, h = self.centre(pad)
        points = [(x + 40 + i * 12, y + h // 2 + (20 if i % 2 else -20)) for i in range(16)]
        self.xdotool("mousemove", *points[0])
        self.xdotool("mousedown", 1)
        for px, py in points[1:]:
            self.xdotool("mousemove", px, py)
        self.xdotool("mouseup", 1)
        accept = self.wait_one("push button", "Accept and continue")
        self.wait("Accept to be enabled", lambda: self.enabled(accept))
        self.screenshot("e2e_terms_signed")
        self.press(accept)

        self.step("see the two demo exams")
        exams = self.wait_one("list", "Assigned exams", timeout=60)
        names = self.wait("two exams", lambda: self.list_names(exams)
                          if len(self.list_names(exams)) == 2 else None)
        if not any("Practice Test" in n for n in names) or not any("Mock" in n for n in names):
            raise Failure("unexpected exams: %r" % names)
        self.screenshot("e2e_exam_list")

        self.step("refresh and open the released question paper")
        self.admin("release-paper", "--exam", "1", "--kind", "question_paper", "--file",
                   self.write_pdf())
        self.press(self.wait_one("push button", "Refresh exams"))
        exams = self.wait_one("list", "Assigned exams")
        first = self.wait("the practice exam's row", lambda: next(
            (exams.getChildAtIndex(i) for i in range(exams.childCount)
             if "Practice Test" in (exams.getChildAtIndex(i).name or "")), None))
        x, y, w, h = self.centre(first)
        self.xdotool("mousemove", x + w // 3, y + h // 2, "click", 1)
        paper = self.wait_one("push button", "Question paper")
        self.wait("the paper button to be enabled", lambda: self.enabled(paper))
        self.press(paper)
        opened = self.wait("the paper to be handed to the desktop's viewer",
                           lambda: open(self.opened_file).read().split()
                           if os.path.exists(self.opened_file) else None)
        path = opened[0].replace("file://", "")
        with open(path, "rb") as f:
            if not f.read(5) == b"%PDF-":
                raise Failure("the opened file is not a PDF: " + path)
        self.wait_one("label", contains="Opened ")
        self.screenshot("e2e_paper_opened")

        self.take_practice_exam()

        self.step("sign out")
        self.press(self.wait_one("push button", "Sign out"))
        password = self.wait_one("password text", "Password")
        if self.text_of(password):
            raise Failure("the password field still holds text after sign-out")

        self.step("check the server's rows")
        con = sqlite3.connect(self.db)
        rows = con.execute("SELECT revision_id, signature, os FROM terms_acceptances").fetchall()
        con.close()
        if len(rows) != 1:
            raise Failure("expected one Terms acceptance, found %d" % len(rows))
        png = base64.b64decode(rows[0][1])
        if not png.startswith(b"\x89PNG\r\n\x1a\n"):
            raise Failure("the stored signature is not a PNG")
        if rows[0][0] != 1:
            raise Failure("accepted revision %r, expected 1" % rows[0][0])
        print("e2e: passed (signature PNG %d bytes)" % len(png), flush=True)

    # ---- the practice exam ------------------------------------------------------

    def attempts(self):
        out = json.loads(self.admin("list-attempts", "--exam", "1"))
        return out["attempts"]

    def start_practice(self, expect="Q. 1  "):
        exams = self.wait_one("list", "Assigned exams", timeout=60)
        row = self.wait("the practice exam's row", lambda: next(
            (exams.getChildAtIndex(i) for i in range(exams.childCount)
             if "Practice Test" in (exams.getChildAtIndex(i).name or "")), None))
        x, y, w, h = self.centre(row)
        self.xdotool("mousemove", x + w // 3, y + h // 2, "click", 1)
        start = self.wait("a Start button", lambda: next(
            (b for b in self.find_all("push button")
             if (b.name or "").startswith(("Start", "Retake", "Continue")) and self.enabled(b)),
            None))
        self.press(start)
        box = self.wait_one("check box", contains="consent to monitoring", timeout=60)
        self.press(box)
        self.press(self.wait_one("push button", "Continue"))
        # The camera set-up comes for every exam; the practice exam needs no
        # camera, so Start exam goes on without one.
        self.wait_one("label", "Connect camera", timeout=60)
        self.screenshot("e2e_camera_setup")
        self.press(self.wait_one("push button", "Start exam", timeout=60))
        # A fresh attempt opens at question 1; a continued one where it was left.
        return self.wait_one("label", contains=expect, timeout=90)

    def time_left(self):
        # The timer's name ("Time left 00:14"), not the caption above it.
        return self.wait("the timer", lambda: next(
            (a.name for a in self.find_all("label", contains="Time left ")
             if re.search(r"\d+:\d+", a.name or "")), None))

    def question_line(self):
        return self.wait_one("label", contains="Q. ").name

    def wait_saved(self):
        self.wait("the answer to be saved", lambda: self.find_all("label", "Saved"))

    def answer_current(self, option="(A)"):
        line = self.question_line()
        if "Numerical" in line:
            field = self.wait_one("text", "Your answer")
            x, y, w, h = self.centre(field)
            self.xdotool("mousemove", x + w // 2, y + h // 2, "click", 1)
            self.xdotool("type", "--delay", 60, "42")
            self.wait("the number to be saved",
                      lambda: self.text_of(field) == "42" and self.find_all("label", "Saved"))
            return "numerical"
        # Qt may report a card's radio button with the check box role.
        cards = self.wait("the option cards", lambda: [
            c for role in ("radio button", "check box") for c in self.find_all(role)
            if (c.name or "").startswith("(")])
        cards.sort(key=lambda c: c.name)
        target = next((c for c in cards if c.name.startswith(option)), cards[0])
        self.press(target)
        self.wait_saved()
        return "multiple" if "Multiple" in line else "single"

    def palette_button(self, number):
        return self.wait("palette button %d" % number, lambda: next(
            (b for b in self.find_all("push button")
             if (b.name or "").startswith("Question %d," % number)), None))

    def submit_and_confirm(self):
        self.press(self.wait_one("push button", "Submit exam"))
        yes = self.wait("the Submit question's Yes", lambda: next(
            (b for b in self.find_all("push button", "Yes")), None))
        self.press(yes)
        return self.wait_one("label", contains="successfully submitted", timeout=90)

    def take_practice_exam(self):
        self.step("take the practice exam: answer each type, mark one, change one")
        self.start_practice()
        self.screenshot("e2e_exam_started")
        kinds = set()
        for number in range(1, 30):
            kinds.add(self.answer_current())
            if number == 2:
                self.press(self.wait_one("push button", "Mark for Review"))
                self.palette_button(2)
                self.wait("question 2 to read as marked", lambda: "marked" in (
                    self.palette_button(2).name or ""))
            if not self.find_all("push button", contains="Question %d," % (number + 1)):
                break
            before = self.question_line()
            self.press(self.wait_one("push button", "Save and Next"))
            self.wait("the next question", lambda: self.question_line() != before)
        if not {"single", "numerical"} <= kinds:
            raise Failure("the practice paper lacked a question type: %r" % sorted(kinds))
        self.press(self.palette_button(1))
        self.wait("question 1", lambda: self.question_line().startswith("Q. 1  "))
        if "Single" in self.question_line():
            self.answer_current("(B)")
        self.screenshot("e2e_exam_answered")

        self.step("submit and see the result with marks")
        self.submit_and_confirm()
        self.wait_one("label", contains="Your result")
        self.screenshot("e2e_result")
        first = [a for a in self.attempts() if a["username"] == "demo"]
        if len(first) != 1 or first[0]["status"] == "in_progress" or first[0]["final_score"] is None:
            raise Failure("the server's attempt after submission: %r" % first)

        self.step("retake, answer two questions, then kill the client")
        self.press(self.wait_one("push button", "Back to exams"))
        self.start_practice()
        self.answer_current()
        before = self.question_line()
        self.press(self.wait_one("push button", "Save and Next"))
        self.wait("the next question", lambda: self.question_line() != before)
        second_kind = self.answer_current()
        time.sleep(6)  # one five-second save of the clock
        timer_before = self.time_left()
        self.client.send_signal(signal.SIGKILL)
        self.client.wait(timeout=30)

        self.step("restart and continue with answers and time restored")
        self.start_client()
        self.wait("the client on the accessibility bus", self.app, timeout=90)
        user = self.wait_one("text", "Username or form number", timeout=90)
        password = self.wait_one("password text", "Password")
        self.set_text(user, "demo")
        self.set_text(password, PASSWORD)
        self.press(self.wait_one("push button", "Sign in"))
        self.start_practice(expect="Q. ")
        for n in (1, 2):
            self.wait("question %d restored as answered" % n,
                      lambda: "answered" in self.palette_button(n).name and
                      "not answered" not in self.palette_button(n).name)
        timer_after = self.time_left()
        m1 = re.search(r"(\d+):(\d+)", timer_before)
        m2 = re.search(r"(\d+):(\d+)", timer_after)
        left_before = int(m1.group(1)) * 60 + int(m1.group(2))
        left_after = int(m2.group(1)) * 60 + int(m2.group(2))
        if not (left_before - 3 <= left_after <= left_before):
            raise Failure("time not restored: before %r after %r" % (timer_before, timer_after))
        self.screenshot("e2e_recovered")
        rows = [a for a in self.attempts() if a["username"] == "demo"]
        if len(rows) != 2 or rows[1]["status"] != "in_progress":
            raise Failure("the server's attempts during the retake: %r" % rows)

        self.step("submit the retake")
        self.submit_and_confirm()
        rows = [a for a in self.attempts() if a["username"] == "demo"]
        if len(rows) != 2 or any(a["status"] == "in_progress" for a in rows):
            raise Failure("the server's attempts after the retake: %r" % rows)
        con = sqlite3.connect(self.db)
        n = con.execute(
            "SELECT COUNT(*) FROM attempt_answers a JOIN exam_attempts t ON t.id = a.attempt_id "
            "WHERE t.uuid = ? AND (a.selected_labels IS NOT NULL OR a.numerical_value IS NOT NULL)",
            (rows[1]["attempt_uuid"],)).fetchone()[0]
        con.close()
        if n < 2:
            raise Failure("the retake's answers on the server: %d, expected 2" % n)
        self.press(self.wait_one("push button", "Back to exams"))

    def find_signature_box(self):
        for role in ("panel", "filler", "unknown", "canvas", "drawing area"):
            found = self.find_all(role, "Signature box")
            if found:
                return found[0]
        return None

    def list_names(self, lst):
        return [lst.getChildAtIndex(i).name for i in range(lst.childCount)
                if lst.getChildAtIndex(i) is not None]

    def write_pdf(self):
        path = os.path.join(self.tmp, "paper.pdf")
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                    b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                    b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
                    b"trailer<</Root 1 0 R>>\n%%EOF\n")
        return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovira", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    run = Run(args)
    status = 0
    try:
        run.run()
    except Exception as e:
        status = 1
        print("e2e: FAILED at step '%s': %s" % (run.step_name, e), flush=True)
        if not isinstance(e, Failure):
            traceback.print_exc()
        if run.display:
            print("e2e: screenshot " + run.screenshot("e2e_failure"), flush=True)
            try:
                print("e2e: accessibility tree:\n" + run.dump_tree(), flush=True)
            except Exception:
                pass
        print("e2e: client output (last 60 lines):\n" +
              "\n".join(run.log_text("ovira").splitlines()[-60:]), flush=True)
        print("e2e: server output (last 20 lines):\n" +
              "\n".join(run.log_text("server").splitlines()[-20:]), flush=True)
    finally:
        run.stop_all()
        if status == 0:
            shutil.rmtree(run.tmp, ignore_errors=True)
        else:
            print("e2e: files kept in " + run.tmp, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
