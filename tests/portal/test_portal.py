#!/usr/bin/env python3
"""A camera portal for tests: owns org.freedesktop.portal.Desktop on the session bus it is started
on and offers org.freedesktop.portal.Camera as the desktops' portals do (AccessCamera answered by
the Request's Response signal, OpenPipeWireRemote, IsCameraPresent, version).

Steered through its standard input, one command a line:
    answer grant | deny | cancel | never | late MS   how later AccessCamera requests are answered
    present true | false                             what IsCameraPresent says
    drop                                             shuts down every PipeWire socket handed out
Reports on its standard output, one line each:
    ready                                  the name is owned
    access N                               the N-th AccessCamera call arrived
    response CODE NS                       a Response signal was sent; NS is CLOCK_MONOTONIC just before
    remote N                               the N-th OpenPipeWireRemote call was answered
    dropped N                              N sockets were shut down

Usage: test_portal.py --pipewire SOCKET_PATH [--answer MODE [MS]] [--absent]
"""
import argparse
import os
import socket
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CAMERA = "org.freedesktop.portal.Camera"
REQUEST = "org.freedesktop.portal.Request"
CODES = {"grant": 0, "cancel": 1, "deny": 2}


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.pipewire = args.pipewire
        self.mode = args.answer[0]
        self.delay = int(args.answer[1]) if len(args.answer) > 1 else 0
        self.present = not args.absent
        self.accesses = 0
        self.remotes = 0
        self.sockets = []

    @dbus.service.method(CAMERA, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def AccessCamera(self, options, sender=None):
        self.accesses += 1
        report("access %d" % self.accesses)
        token = str(options.get("handle_token", "t%d" % self.accesses))
        path = "%s/request/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"), token)
        request = Request(self.bus, path)
        mode, delay = self.mode, self.delay
        if mode == "never":
            return dbus.ObjectPath(path)
        code = CODES.get(mode, 0) if mode != "late" else 0

        def answer():
            if not request.closed:
                sent = time.monotonic_ns()  # just before the signal goes out
                request.Response(dbus.UInt32(code), dbus.Dictionary({}, signature="sv"))
                report("response %d %d" % (code, sent))
                request.remove_from_connection()
            return False

        # The reply goes out before the signal, as the desktops' portals do.
        GLib.timeout_add(delay if mode == "late" else 0, answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(CAMERA, in_signature="a{sv}", out_signature="h")
    def OpenPipeWireRemote(self, options):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.pipewire)
        self.sockets.append(s)
        self.remotes += 1
        report("remote %d" % self.remotes)
        return dbus.types.UnixFd(s)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != CAMERA:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")
        if prop == "IsCameraPresent":
            return dbus.Boolean(self.present)
        if prop == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsCameraPresent": dbus.Boolean(self.present), "version": dbus.UInt32(1)}

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "answer" and len(words) >= 2:
            self.mode = words[1]
            self.delay = int(words[2]) if len(words) > 2 else 0
        elif words[0] == "present" and len(words) == 2:
            self.present = words[1] == "true"
        elif words[0] == "drop":
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            report("dropped %d" % len(self.sockets))
            self.sockets = []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pipewire", required=True)
    parser.add_argument("--answer", nargs="+", default=["grant"])
    parser.add_argument("--absent", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:  # the test ended
            loop.quit()
            return False
        portal.command(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    report("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
