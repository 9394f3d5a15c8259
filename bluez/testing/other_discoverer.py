'''Another client of the Bluetooth stack that discovers on its own.

  other_discoverer.py [ADAPTER_PATH]

Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS) and starts a discovery
session of its own on the adapter (default /org/bluez/hci0) whenever the
adapter is switched on, as a desktop's Bluetooth panel would; it never stops
it. Prints "discovering" each time its StartDiscovery succeeded. Runs until
it is terminated.'''

import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER_IFACE = 'org.bluez.Adapter1'


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else '/org/bluez/hci0'
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()

    def start():
        adapter = dbus.Interface(bus.get_object('org.bluez', path), ADAPTER_IFACE)
        adapter.StartDiscovery(reply_handler=lambda: print('discovering', flush=True),
                               error_handler=lambda e: print('StartDiscovery:', e, flush=True))

    def changed(iface, props, _invalidated):
        if iface == ADAPTER_IFACE and props.get('Powered'):
            start()

    bus.add_signal_receiver(changed, 'PropertiesChanged', dbus.PROPERTIES_IFACE, 'org.bluez',
                            path)
    try:
        powered = bus.call_blocking('org.bluez', path, dbus.PROPERTIES_IFACE, 'Get', 'ss',
                                    (ADAPTER_IFACE, 'Powered'), timeout=5)
        if powered:
            start()
    except dbus.exceptions.DBusException as e:
        print('cannot read the adapter:', e, flush=True)
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
