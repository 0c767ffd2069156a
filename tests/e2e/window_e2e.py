#!/usr/bin/python3
"""The real `ovira` window, driven from outside as a student would.

Starts the reference examination server with the demo student, an X server
(Xvfb) and the client built by this tree, all inside the D-Bus session that
`dbus-run-session` gives this script, so the client appears on the
accessibility bus. Through the accessibility tree it signs in, reads and
accepts the Terms with a signature drawn by real mouse strokes (xdotool),
finds the two demo exams, refreshes the list, opens a released paper and
takes the practice exam (with a crash and a resume), then the camera-required
mock exam: the camera ready on the set-up page, the per-exam identity check
with a drawn ID card and a face, the readiness report, the exam with a
network loss (the server stopped with SIGSTOP), submission and the evidence
upload; signs out and checks the server's rows.

The webcam is a live GStreamer pipeline that reads one picture file five
times a second; the test swaps that file to change what the camera sees (an
ID card held up, a face, nobody), so each picture is on camera exactly for
the step that needs it.

Run: dbus-run-session -- /usr/bin/python3 window_e2e.py --ovira BIN --server BIN
     --assets DIR --models DIR --out DIR
"""

import argparse
import base64
import hashlib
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

FACE_PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
NO_FACE_PHOTO = "/usr/lib/python3/dist-packages/skimage/data/coffee.png"
CARD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# The no-face warning, the keyboard lockout with re-entry and the evidence
# check; E2E_SUPERVISION=0 leaves them out when only the exam flow is wanted.
SUPERVISION_EVENTS = os.environ.get("E2E_SUPERVISION", "1") != "0"
SUPERVISION_MISSING = "supervision steps left out (E2E_SUPERVISION=0)"


class Failure(Exception):
    pass


class Camera:
    """The student's webcam: a live GStreamer pipeline reading one 640x480
    picture file at five frames a second (scaled to whatever size the client
    asks for). show() swaps the file atomically, so the camera sees the new
    scene from its next frame on."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "camera.jpg")
        self.show(self.face_scene())

    def pipeline(self):
        return ("multifilesrc location=%s loop=true caps=image/jpeg,framerate=5/1 ! jpegdec ! "
                "videoconvert ! videoscale ! video/x-raw,format=BGR ! appsink max-buffers=1 "
                "drop=true sync=true" % self.path)

    def show(self, image):
        part = self.path + ".part"
        image.save(part, "JPEG", quality=92)
        os.replace(part, self.path)

    def face_scene(self):
        """The student close to the camera, face well in view."""
        from PIL import Image
        scene = Image.new("RGB", (640, 480), (110, 90, 70))
        head = Image.open(FACE_PHOTO).convert("RGB").crop((110, 0, 370, 260))
        scene.paste(head.resize((460, 460)), (90, 10))
        return scene

    def empty_scene(self):
        """Nobody in front of the camera."""
        from PIL import Image
        return Image.open(NO_FACE_PHOTO).convert("RGB").resize((640, 480))

    def id_card_scene(self, name, roll):
        """A photo ID with the registered name held up close to the camera."""
        from PIL import Image, ImageDraw, ImageFont
        card = Image.new("RGB", (600, 376), (245, 250, 250))
        draw = ImageDraw.Draw(card)
        draw.rectangle((0, 0, 599, 375), outline=(30, 60, 90), width=4)
        draw.text((28, 20), "QUORVANE INSTITUTE", font=ImageFont.truetype(CARD_FONT, 32),
                  fill=(20, 40, 90))
        card.paste(Image.open(FACE_PHOTO).convert("RGB").resize((140, 180)), (28, 84))
        text = ImageFont.truetype(CARD_FONT, 25)
        for i, line in enumerate(("Name: " + name, "Roll No: " + roll, "DOB 14-03-2008")):
            draw.text((190, 104 + 56 * i), line, font=text, fill=(20, 20, 20))
        scene = Image.new("RGB", (640, 480), (110, 90, 70))
        scene.paste(card, (20, 52))
        return scene


class Run:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="ovira-e2e-")
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.procs = []
        self.display = None
        self.step_name = "start"
        self.started = time.monotonic()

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
                p.send_signal(signal.SIGCONT)  # the server may be held by the network step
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
        self.storage = os.path.join(self.tmp, "storage")
        env = dict(os.environ, OVIRA_SIGNING_SECRET="e2e-secret")
        self.server = self.spawn([self.args.server, "--db", self.db, "--demo", "--demo-password",
                                  PASSWORD, "--port", "0", "--storage", self.storage],
                                 env=env, name="server")
        deadline = time.time() + 60
        while time.time() < deadline:
            m = re.search(r'"listening"\s*:\s*"(http://[^"]+)"', self.log_text("server"))
            if m:
                self.url = m.group(1)
                con = sqlite3.connect(self.db)
                con.execute("UPDATE exams SET identity_verification_enabled = 1 "
                            "WHERE code = 'DEMO-MOCK-1'")
                self.mock_id = con.execute(
                    "SELECT id FROM exams WHERE code = 'DEMO-MOCK-1'").fetchone()[0]
                con.commit()
                con.close()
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
        self.start_window_manager()

    def start_window_manager(self):
        """openbox, as on a student's desktop: without a window manager focus,
        activation, dialogs and window sizes behave unlike any real one."""
        config = os.path.join(self.tmp, "openbox-config")
        os.makedirs(config, exist_ok=True)
        env = dict(os.environ, DISPLAY=self.display, XDG_CONFIG_HOME=config)
        self.spawn(["openbox", "--sm-disable"], env=env, name="openbox")
        # Ready when it has claimed the screen (the _NET_SUPPORTING_WM_CHECK
        # property on the root window).
        deadline = time.time() + 30
        while time.time() < deadline:
            r = subprocess.run(["xprop", "-root", "-display", self.display,
                                "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
            if "window id" in r.stdout:
                return
            time.sleep(0.2)
        raise Failure("openbox did not start: " + self.log_text("openbox"))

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
        # The identity check's face and text models, where an install keeps them.
        os.symlink(self.args.models, os.path.join(inst, "models"))
        self.camera = Camera(self.tmp)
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
            # The detectors' models (an install names its own folder).
            "AI_MODELS_DIR": os.path.abspath(self.args.models),
            # Test builds read CAMERA_SOURCE in place of the webcam.
            "CAMERA_SOURCE": self.camera.pipeline(),
            # A lost network blocks the exam within seconds, not the default 10.
            "CONNECTIVITY_POLL_SECONDS": "1",
            "CONNECTIVITY_OFFLINE_BLOCK_SECONDS": "3",
            # An empty chair is warned of within seconds; evidence clips are short.
            "PROCTORING_FACE_HIDDEN_WARNING_SECONDS": "3",
            "EVIDENCE_PRE_SECONDS": "2",
            "EVIDENCE_POST_SECONDS": "2",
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
        print("e2e: [%5.1fs] %s" % (time.monotonic() - self.started, name), flush=True)

    def run(self):
        self.step("start the exam server, Xvfb and the client")
        self.start_server()
        self.start_xvfb()
        self.start_client()
        self.wait("the client on the accessibility bus", self.app, timeout=90)

        self.sign_in_and_accept_terms()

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
        self.click_exam_row("Practice Test")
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
        self.take_mock_exam()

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

    def sign_in_and_accept_terms(self):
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

    # ---- the practice exam ------------------------------------------------------

    def attempts(self):
        out = json.loads(self.admin("list-attempts", "--exam", "1"))
        return out["attempts"]

    def start_practice(self, expect="Q. 1  "):
        self.open_gates("Practice Test")
        # The practice exam needs no camera: Start exam goes on at once.
        self.wait_one("label", "Connect camera", timeout=60)
        self.screenshot("e2e_camera_setup")
        self.press(self.wait_one("push button", "Start exam", timeout=60))
        # A fresh attempt opens at question 1; a continued one where it was left.
        return self.wait_one("label", contains=expect, timeout=90)

    def click_exam_row(self, exam):
        # A refresh replaces the rows: the row is found and measured in one go,
        # again when it went away in between.
        def extents():
            exams = self.wait_one("list", "Assigned exams", timeout=60)
            row = next(exams.getChildAtIndex(i) for i in range(exams.childCount)
                       if exam in (exams.getChildAtIndex(i).name or ""))
            return self.centre(row)
        x, y, w, h = self.wait("the exam's row", extents, timeout=60)
        self.xdotool("mousemove", x + w // 3, y + h // 2, "click", 1)

    def open_gates(self, exam, screenshot=None):
        """Selects the exam, starts it and consents: the camera set-up follows."""
        self.click_exam_row(exam)
        start = self.wait("a Start button", lambda: next(
            (b for b in self.find_all("push button")
             if (b.name or "").startswith(("Start", "Retake", "Continue")) and self.enabled(b)),
            None))
        self.press(start)
        box = self.wait_one("check box", contains="consent to monitoring", timeout=60)
        self.press(box)
        if screenshot:
            self.screenshot(screenshot)
        self.press(self.wait_one("push button", "Continue"))

    def time_left(self):
        # The timer's name ("Time left 00:14"), not the caption above it.
        return self.wait("the timer", lambda: next(
            (a.name for a in self.find_all("label", contains="Time left ")
             if re.search(r"\d+:\d+", a.name or "")), None))

    def seconds_left(self):
        """The timer in seconds. Its name follows the minute (so that a screen
        reader is not flooded); its description, "00:59:38", has the seconds."""
        timer = self.wait("the timer", lambda: next(
            (a for a in self.find_all("label", contains="Time left ")
             if re.search(r"\d+:\d+", a.name or "")), None))
        seconds = 0
        exact = timer.description or ""
        for part in re.search(r"\d+(?::\d+)+", exact).group(0).split(":"):
            seconds = seconds * 60 + int(part)
        return seconds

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
        left_before = self.seconds_left()
        killed_at = time.monotonic()
        self.client.send_signal(signal.SIGKILL)
        self.client.wait(timeout=30)

        self.step("restart and continue with answers and time restored")
        self.start_client()
        # The killed instance may stay listed on the accessibility bus, and
        # each question to it waits out D-Bus's time-out before the new one
        # is read: allow for a few of those on a busy machine.
        self.wait("the client on the accessibility bus", self.app, timeout=240)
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
        left_after = self.seconds_left()
        down = time.monotonic() - killed_at
        # The server's clock ran on while the client was down; this computer's
        # last save (every five seconds) may hold a few seconds more.
        if not (left_before - down - 3 <= left_after <= left_before + 6):
            raise Failure("time not restored: %ds left at the crash, %ds after %.0fs down" %
                          (left_before, left_after, down))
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

    # ---- the camera-required mock exam ---------------------------------------------

    def shown_text(self, prefix):
        """The name of a showing label that starts with `prefix`, or None."""
        return next((a.name for a in self.find_all("label")
                     if (a.name or "").startswith(prefix)), None)

    def identity_result(self):
        """The identity page's answer to a capture: (confirmed, text)."""
        def result():
            ok = self.shown_text("\u2713 ")
            warn = self.shown_text("\u26a0 ")
            return (True, ok) if ok else (False, warn) if warn else None
        return self.wait("the check's result", result, timeout=120)


    def take_mock_exam(self):
        self.step("mock exam: the camera set-up shows the camera ready")
        self.open_gates("Mock", screenshot="e2e_mock_consent")
        self.wait_one("label", "Connect camera", timeout=60)
        self.wait("the camera to read as connected",
                  lambda: self.find_all("label", contains="Primary camera: Connected"), timeout=60)
        time.sleep(1)  # a preview frame on screen
        self.screenshot("e2e_mock_camera_ready")
        self.press(self.wait_one("push button", "Start exam"))

        self.step("per-exam identity check: a drawn ID card, then the face")
        understood = self.wait_one("push button", "I understand \u2014 continue", timeout=90)
        self.screenshot("e2e_identity_notice")
        self.press(understood)
        capture = self.wait_one("push button", "Capture ID")
        self.camera.show(self.camera.id_card_scene("DEMO STUDENT", "DEMO-0001"))
        time.sleep(1.5)  # the card in the camera's newest frame and the preview
        self.screenshot("e2e_identity_id_live")
        self.press(capture)
        id_ok, id_text = self.identity_result()
        self.screenshot("e2e_identity_id_checked")
        self.press(self.wait_one("push button",
                                 "Continue to face check" if id_ok else "Continue anyway"))
        capture = self.wait_one("push button", "Take photo")
        self.camera.show(self.camera.face_scene())
        time.sleep(1.5)
        self.press(capture)
        face_ok, face_text = self.identity_result()
        self.screenshot("e2e_identity_face_checked")
        if not (id_ok and face_ok):
            raise Failure("identity check: ID %r, face %r" % (id_text, face_text))
        self.press(self.wait_one("push button", "Continue"))
        self.wait_one("label", contains="Photo ID:")
        self.screenshot("e2e_identity_summary")
        self.press(self.wait_one("push button", "Continue to exam"))
        self.wait_one("label", contains="Q. 1  ", timeout=120)
        self.screenshot("e2e_mock_exam")

        self.step("the server has the identity check and the readiness report")
        checks = self.wait("the identity check on the server", lambda: self.rows(
            "SELECT stage, id_card_result, face_result, length(id_image), length(face_image) "
            "FROM identity_checks WHERE exam_id = ?", (self.mock_id,)))
        stage, id_result, face_result, id_len, face_len = checks[0]
        if (len(checks) != 1 or stage != "EXAM" or id_result != "ID_MATCH" or
                face_result != "FACE_MATCH" or not id_len or not face_len):
            raise Failure("the server's identity checks: %r" % [c[:3] for c in checks])
        reports = self.wait("the readiness report on the server", lambda: self.rows(
            "SELECT overall_status, report_json FROM readiness_reports WHERE exam_id = ?",
            (self.mock_id,)))
        report = json.loads(reports[0][1])
        if (len(reports) != 1 or report.get("camera_status") != "OK" or
                "camera" in report.get("issues", []) or
                report.get("notes", {}).get("camera_state") != "CAMERA_READY"):
            raise Failure("the server's readiness reports: %r" % reports)
        self.answer_current()

        if SUPERVISION_EVENTS:
            self.no_face_warning()
            self.keyboard_lockout()
        else:
            print("e2e: SKIPPED the no-face warning and the keyboard lockout: " +
                  SUPERVISION_MISSING, flush=True)

        self.step("network loss: the server stopped past the block time")
        self.server.send_signal(signal.SIGSTOP)
        try:
            self.wait_one("label", "Internet is not available", timeout=40)
            self.screenshot("e2e_network_blocked")
            held = self.seconds_left()
            time.sleep(2.5)
            if self.seconds_left() != held:
                raise Failure("the timer ran on while the network was gone")
        finally:
            self.server.send_signal(signal.SIGCONT)
        self.wait("the blocker to go", lambda: not self.find_all("label",
                                                                 "Internet is not available"))
        held = self.seconds_left()
        self.wait("the timer to run again", lambda: self.seconds_left() < held, timeout=10)
        self.screenshot("e2e_network_back")

        self.step("submit the mock exam; the evidence reaches the server")
        self.submit_and_confirm()
        self.wait("the upload's end", lambda: self.find_all("label", contains="All data uploaded")
                  or self.find_all("label", contains="All exam data synced"), timeout=120)
        self.screenshot("e2e_mock_submitted")
        if SUPERVISION_EVENTS:
            self.check_evidence()
        # An exam without marks after submission closes to the exam list.
        self.press(self.wait_one("push button", "Close exam"))
        self.wait_one("list", "Assigned exams", timeout=60)

    def rows(self, sql, args=()):
        con = sqlite3.connect(self.db)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def no_face_warning(self):
        self.step("nobody on camera: the warning on screen")
        self.camera.show(self.camera.empty_scene())
        self.wait_one("label", contains="face remains clearly visible", timeout=60)
        self.screenshot("e2e_no_face_warning")
        self.camera.show(self.camera.face_scene())

    def keyboard_lockout(self):
        self.step("a disallowed key three times: the lockout")
        # Click the question's heading (it takes no clicks) so the exam
        # window has the keyboard.
        x, y, w, h = self.centre(self.wait_one("label", contains="Q. "))
        self.xdotool("mousemove", x + w // 2, y + h // 2, "click", 1)
        for n in range(3):
            self.xdotool("key", "q")
            time.sleep(0.8)
        self.screenshot("e2e_lockout")
        self.press(self.wait_one("push button", "Sign in again", timeout=30))
        self.wait_one("password text", "Password")
        self.screenshot("e2e_lockout_notice")
        mock = [a for a in json.loads(self.admin("list-attempts", "--exam", str(self.mock_id)))
                ["attempts"] if a["username"] == "demo"]
        if len(mock) != 1 or mock[0]["status"] != "in_progress":
            raise Failure("the locked attempt on the server: %r" % mock)

        self.step("sign in again and continue the locked attempt")
        self.set_text(self.wait_one("text", "Username or form number"), "demo")
        self.set_text(self.wait_one("password text", "Password"), PASSWORD)
        self.press(self.wait_one("push button", "Sign in"))
        self.open_gates("Mock")
        self.wait("the camera to read as connected",
                  lambda: self.find_all("label", contains="Primary camera: Connected"), timeout=60)
        self.press(self.wait_one("push button", "Start exam"))
        # The identity check was made for this exam: the paper comes next.
        self.wait_one("label", contains="Q. ", timeout=120)

    def check_evidence(self):
        self.step("the evidence files in the server's storage match their SHA-256")
        events = self.wait("the no-face event on the server", lambda: self.rows(
            "SELECT event_type FROM proctoring_events WHERE event_type = 'FACE_ABSENT'"))
        files = self.wait("evidence rows", lambda: self.rows(
            "SELECT path, sha256 FROM evidence WHERE uploaded = 1"))
        for path, digest in files:
            with open(os.path.join(self.storage, path), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    raise Failure("evidence %s does not match its SHA-256" % path)
        print("e2e: %d no-face event(s), %d evidence file(s) verified" % (len(events), len(files)),
              flush=True)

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


def main(run_class=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ovira", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    run = (run_class or Run)(args)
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
