#!/usr/bin/python3
"""Using the exam as intended is not leaving it, in the real `ovira` window.

Under Xvfb with a window manager (openbox), against the reference server, the
demo student takes the high-security mock exam on a computer without a
microphone (the exam does not ask for one). For a minute the student
answers, moves between questions, marks and clears, and opens the Submit
box and backs out of it again and again (with the mouse, Escape and Return).
None of that may raise anything: no warning on screen and no event on the
server beyond the supervision's own start and the review-only note of the
missing microphone. Then another program's window (xmessage) takes the
focus: that is leaving the exam, warned on screen and recorded once.

Run: dbus-run-session -- /usr/bin/python3 focus_e2e.py --ovira BIN --server BIN
     --assets DIR --models DIR --out DIR
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e  # noqa: E402
from window_e2e import Failure  # noqa: E402

ORDINARY_MINUTE_S = 60
# What supervision records on its own, whatever the student does.
LIFECYCLE = {"AI_ENGINE_STARTED", "AI_ENGINE_STOPPED"}
DEVICE_LOSSES = {"MICROPHONE_DISCONNECTED", "AUDIO_DISCONNECTED", "AUDIO_MUTED"}
# Words that would tell the student they did something wrong.
ACCUSING = ("You left the exam window", "lost focus", "have been logged out",
            "microphone is disconnected", "WARNING")


class FocusRun(window_e2e.Run):
    def start_server(self):
        super().start_server()
        # The identity check has its own test; this one is about the exam.
        con = window_e2e.sqlite3.connect(self.db)
        con.execute("UPDATE exams SET identity_verification_enabled = 0 WHERE code = 'DEMO-MOCK-1'")
        con.commit()
        con.close()

    def events(self):
        out = []
        for event_type, meta in self.rows(
                "SELECT event_type, metadata_json FROM proctoring_events ORDER BY id"):
            try:
                meta = json.loads(meta or "{}")
            except ValueError:
                meta = {}
            out.append((event_type, meta.get("policy_action", "")))
        return out

    def noteworthy(self):
        """The server's events beyond the supervision's own start and a
        missing device kept for review only."""
        return [(t, a) for t, a in self.events()
                if t not in LIFECYCLE and not (t in DEVICE_LOSSES and a == "LOG_ONLY")]

    def accusations_on_screen(self):
        shown = []
        for role in ("label", "text", "alert", "notification"):
            for acc in self.find_all(role):
                name = acc.name or ""
                if any(word in name for word in ACCUSING):
                    shown.append(name)
        return shown

    def check_nothing_shown(self, when):
        shown = self.accusations_on_screen()
        if shown:
            self.screenshot("e2e_focus_accused")
            raise Failure("%s, the student was shown: %r" % (when, shown))

    def open_and_back_out_of_submit(self, how):
        self.press(self.wait_one("push button", "Submit exam"))
        no = self.wait("the Submit box's No", lambda: next(
            iter(self.find_all("push button", "No")), None))
        time.sleep(0.6)  # the box has the focus, the exam window has lost it
        if how == "mouse":
            x, y, w, h = self.centre(no)
            self.xdotool("mousemove", x + w // 2, y + h // 2, "click", 1)
        elif how == "escape":
            self.xdotool("key", "Escape")
        else:  # No is the default button
            self.xdotool("key", "Return")
        self.wait("the Submit box to close", lambda: not self.find_all("push button", "No"))
        self.wait_one("push button", "Submit exam")

    def client_window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.client.pid)],
                           capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, DISPLAY=self.display))
        ids = r.stdout.split()
        if not ids:
            raise Failure("the exam window is not on screen")
        return ids[-1]

    def run(self):
        self.step("start the exam server, Xvfb with openbox and the client")
        self.start_server()
        self.start_xvfb()
        self.start_client()
        self.wait("the client on the accessibility bus", self.app, timeout=90)
        self.sign_in_and_accept_terms()

        self.step("start the high-security mock exam without a microphone")
        self.open_gates("Mock")
        self.wait("the camera to read as connected",
                  lambda: self.find_all("label", contains="Primary camera: Connected"), timeout=60)
        self.press(self.wait_one("push button", "Start exam"))
        self.wait_one("label", contains="Q. 1  ", timeout=120)
        self.screenshot("e2e_focus_exam_started")
        self.check_nothing_shown("at the start of the exam")

        self.step("a minute of ordinary use, the Submit box opened and closed again and again")
        ends = time.monotonic() + ORDINARY_MINUTE_S
        ways = ("mouse", "escape", "return")
        rounds = 0
        while time.monotonic() < ends or rounds < 6:
            # A question met again starts empty: a number typed again goes
            # after the one already there, an option chosen again saves nothing.
            self.press(self.wait_one("push button", "Clear"))
            if "Numerical" in self.question_line():
                self.wait("the number field to empty",
                          lambda: self.text_of(self.wait_one("text", "Your answer")) == "")
            self.answer_current()
            if rounds % 3 == 1:
                self.press(self.wait_one("push button", "Mark for Review"))
            if rounds % 3 == 2:
                self.press(self.wait_one("push button", "Clear"))
            self.open_and_back_out_of_submit(ways[rounds % len(ways)])
            if rounds == 0:
                self.screenshot("e2e_focus_after_submit_box")
            before = self.question_line()
            if rounds % 4 == 3:
                self.press(self.palette_button(1))
            else:
                self.press(self.wait_one("push button", "Save and Next"))
            self.wait("another question", lambda: self.question_line() != before)
            self.check_nothing_shown("after round %d" % (rounds + 1))
            rounds += 1
        # Whatever was raised reaches the server within a sync or two.
        time.sleep(12)
        found = self.noteworthy()
        if found:
            raise Failure("ordinary use raised events: %r" % found)
        devices = [e for e in self.events() if e[0] in DEVICE_LOSSES]
        print("e2e: %d rounds of ordinary use, no event; missing microphone kept as %r" %
              (rounds, devices), flush=True)

        self.step("another program takes the focus: the focus rule fires")
        other = self.spawn(["xmessage", "-display", self.display, "-name", "other-program",
                            "Another program"], name="xmessage")
        # xmessage names no process id on its window; its instance name is ours.
        wid = self.wait("the other program's window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--classname", "other-program"],
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, DISPLAY=self.display)).stdout.split())[-1]
        self.xdotool("windowactivate", "--sync", wid)
        time.sleep(2.5)
        self.screenshot("e2e_focus_other_program")
        self.xdotool("windowactivate", "--sync", self.client_window())
        self.wait_one("label", contains="You left the exam window", timeout=30)
        self.screenshot("e2e_focus_warned")
        other.terminate()
        found = self.wait("the focus loss on the server", lambda: [
            e for e in self.noteworthy() if e[0] == "SCREEN_FOCUS_LOST"], timeout=60)
        time.sleep(6)  # a second report would follow within a sync
        found = [e for e in self.noteworthy() if e[0] == "SCREEN_FOCUS_LOST"]
        if len(found) != 1:
            raise Failure("leaving once was recorded as %r" % self.noteworthy())
        print("e2e: passed (leaving for another program recorded as %r)" % found, flush=True)


def main():
    return window_e2e.main(FocusRun)


if __name__ == "__main__":
    sys.exit(main())
