'''Waits until a service answers on the system bus.

  wait_for_name.py NAME SECONDS

Exit status 0 once NAME is owned and its object manager at / answers (the
service has finished setting up), 1 when SECONDS pass first.'''

import sys
import time

import dbus


def main():
    name, seconds = sys.argv[1], float(sys.argv[2])
    deadline = time.monotonic() + seconds
    bus = None
    while time.monotonic() < deadline:
        try:
            if bus is None:
                bus = dbus.SystemBus()
            if bus.name_has_owner(name):
                bus.call_blocking(name, '/', 'org.freedesktop.DBus.ObjectManager',
                                  'GetManagedObjects', '', (), timeout=1)
                return 0
        except dbus.exceptions.DBusException:
            bus = None
        time.sleep(0.02)
    return 1


if __name__ == '__main__':
    sys.exit(main())
