'''The Linux Bluetooth stack's D-Bus API, mocked for the bridge's tests.

A python-dbusmock template: it loads the stock bluez5 template and adds what
that template lacks, following the stack's documented API (method
signatures, error names, and the calls the stack makes back into a client):

 - adapter hci0, present from the start and switched off (the suite expects
   an adapter that is off when the tests begin), with a known remote device
   22:22:22:22:22:22 that is not paired and not in range;
 - Adapter1 discovery: per-client sessions (StartDiscovery, StopDiscovery,
   SetDiscoveryFilter with NotReady, InProgress, Failed and InvalidArguments
   as documented); Discovering is true while any session runs; a client that
   leaves the bus loses its session; switching the adapter off ends every
   session. While discovering, a low-energy device (C0:FF:EE:00:00:01)
   appears (InterfacesAdded, with its RSSI), and its RSSI changes twice a
   second;
 - Device1.Pair takes a while (pair_delay_ms) and CancelPairing ends it
   with org.bluez.Error.AuthenticationCanceled; DoesNotExist when nothing is
   being paired; NotReady when the adapter is off; AlreadyExists when paired;
 - GattManager1 on the adapter: RegisterApplication calls GetManagedObjects
   on the application (at the registering client) and checks the services,
   characteristics and descriptors it finds; UnregisterApplication;
 - LEAdvertisingManager1 on the adapter: RegisterAdvertisement reads the
   advertisement's LEAdvertisement1 properties with GetAll (at the
   registering client); UnregisterAdvertisement; ActiveInstances,
   SupportedInstances and SupportedIncludes;
 - a client that leaves the bus loses its applications and advertisements.

Parameters (JSON, dbusmock's -p), all optional:
  adapter          false: no adapter at all (default true)
  powered          true: the adapter starts switched on (default false)
  pair_delay_ms    how long a pairing takes (default 200)
  pair_error       error name every pairing ends with, instead of success
'''

import re

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The stock template's Mock methods (AddAdapter, AddDevice, ...) stay
# available on the main object.
from dbusmock.templates.bluez5 import (  # noqa: F401 pylint: disable=unused-import
    AddAdapter, AddDevice, BlockDevice, ConnectDevice, DisconnectDevice, PairDevice,
    RemoveAdapter, RemoveAdapterWithDevices)

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHRC_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'

KNOWN_ADDRESS = '22:22:22:22:22:22'
DISCOVERED_ADDRESS = 'C0:FF:EE:00:00:01'

UUID_RE = re.compile(r'^([0-9a-fA-F]{4}|[0-9a-fA-F]{8}|'
                     r'[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$')
CHRC_FLAGS = {'broadcast', 'read', 'write-without-response', 'write', 'notify', 'indicate',
              'authenticated-signed-writes', 'extended-properties', 'reliable-write',
              'writable-auxiliaries', 'encrypt-read', 'encrypt-write', 'encrypt-notify',
              'encrypt-indicate', 'encrypt-authenticated-read', 'encrypt-authenticated-write',
              'encrypt-authenticated-notify', 'encrypt-authenticated-indicate', 'secure-read',
              'secure-write', 'secure-notify', 'secure-indicate', 'authorize'}
DESC_FLAGS = {'read', 'write', 'encrypt-read', 'encrypt-write', 'encrypt-authenticated-read',
              'encrypt-authenticated-write', 'secure-read', 'secure-write', 'authorize'}
FILTER_KEYS = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'}


def _error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def _emit_changed(obj, iface, changed):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, changed, dbus.Array([], signature='s')])


def _install(obj, iface, name, method):
    '''Puts a dbus-python method on one mock object (not on the class).'''
    obj.methods.setdefault(iface, {})[name] = (method._dbus_in_signature,
                                               method._dbus_out_signature, '', method)


class _State:
    '''What the mocked stack keeps beyond the objects' properties.'''
    parameters = {}
    adapter = None
    main = None


def _powered(adapter):
    return bool(adapter.props[ADAPTER_IFACE]['Powered'])


def _set_discovering(adapter, value):
    if bool(adapter.props[ADAPTER_IFACE]['Discovering']) == value:
        return
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(value, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(value, variant_level=1)})
    if value:
        GLib.timeout_add(100, _discovery_tick, adapter)


def _discovery_tick(adapter):
    '''While discovering: the low-energy device is heard again.'''
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    path = adapter.path + '/dev_' + DISCOVERED_ADDRESS.replace(':', '_')
    if path not in mockobject.objects:
        AddDevice(_State.main, adapter.path.rsplit('/', 1)[1], DISCOVERED_ADDRESS,
                  'mock-le-peripheral')
        device = mockobject.objects[path]
        device.props[DEVICE_IFACE]['AddressType'] = dbus.String('random', variant_level=1)
        _install_device_methods(device)
    else:
        device = mockobject.objects[path]
        rssi = -50 if int(device.props[DEVICE_IFACE].get('RSSI', -70)) != -50 else -70
        device.props[DEVICE_IFACE]['RSSI'] = dbus.Int16(rssi, variant_level=1)
        _emit_changed(device, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})
    GLib.timeout_add(500, _discovery_tick, adapter)
    return False


def _end_sessions(adapter, sender=None):
    '''Ends the discovery sessions of one client, or of all (sender None).'''
    if sender is None:
        adapter.discovery_sessions.clear()
        adapter.discovery_filters.clear()
    else:
        adapter.discovery_sessions.discard(sender)
        adapter.discovery_filters.pop(sender, None)
    if not adapter.discovery_sessions:
        _set_discovering(adapter, False)


class _Adapter:
    '''Adapter1, GattManager1 and LEAdvertisingManager1 methods.'''

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def StartDiscovery(self, sender=None):
        if not _powered(self):
            raise _error('NotReady', 'Resource Not Ready')
        if sender in self.discovery_sessions:
            raise _error('InProgress', 'Operation already in progress')
        self.discovery_sessions.add(sender)
        _set_discovering(self, True)

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def StopDiscovery(self, sender=None):
        if not _powered(self):
            raise _error('NotReady', 'Resource Not Ready')
        if sender not in self.discovery_sessions:
            raise _error('Failed', 'No discovery started')
        _end_sessions(self, sender)

    @dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='',
                         sender_keyword='sender')
    def SetDiscoveryFilter(self, properties, sender=None):
        if not _powered(self):
            raise _error('NotReady', 'Resource Not Ready')
        for key, value in properties.items():
            if key not in FILTER_KEYS:
                raise _error('InvalidArguments', 'Invalid arguments in method call')
            if key == 'Transport' and value not in ('auto', 'bredr', 'le'):
                raise _error('InvalidArguments', 'Invalid arguments in method call')
        if properties:
            self.discovery_filters[sender] = dict(properties)
        else:
            self.discovery_filters.pop(sender, None)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='')
    def Set(self, interface_name, property_name, value):
        mockobject.DBusMockObject.Set(self, interface_name, property_name, value)
        if interface_name == ADAPTER_IFACE and property_name == 'Powered' and not value:
            # Switching off ends discovery and every pairing in progress.
            _end_sessions(self)
            for path, obj in list(mockobject.objects.items()):
                if path.startswith(self.path + '/') and getattr(obj, 'pairing', None):
                    _, error = obj.pairing
                    obj.pairing = None
                    error(_error('AuthenticationCanceled', 'Authentication Canceled'))

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RegisterApplication(self, application, options, sender=None, reply=None, error=None):
        key = (sender, str(application))
        if key in self.applications or key in self.registering:
            error(_error('AlreadyExists', 'Already Exists'))
            return
        self.registering.add(key)

        def on_objects(objects):
            self.registering.discard(key)
            try:
                services = _parse_application(str(application), objects)
            except dbus.exceptions.DBusException as e:
                error(e)
                return
            self.applications[key] = services
            reply()

        def on_error(e):
            self.registering.discard(key)
            error(_error('InvalidArguments', 'Failed to read the application: ' +
                         str(e.get_dbus_message())))

        self.connection.call_async(sender, application, OBJECT_MANAGER_IFACE, 'GetManagedObjects',
                                   '', (), on_objects, on_error, timeout=10)

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterApplication(self, application, sender=None):
        if self.applications.pop((sender, str(application)), None) is None:
            raise _error('DoesNotExist', 'Does Not Exist')

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RegisterAdvertisement(self, advertisement, options, sender=None, reply=None, error=None):
        key = (sender, str(advertisement))
        if key in self.advertisements or key in self.registering:
            error(_error('AlreadyExists', 'Already Exists'))
            return
        supported = int(self.props[ADV_MANAGER_IFACE]['SupportedInstances'])
        if len(self.advertisements) >= supported:
            error(_error('NotPermitted', 'Maximum advertisements reached'))
            return
        self.registering.add(key)

        def on_properties(props):
            self.registering.discard(key)
            if props.get('Type') not in ('broadcast', 'peripheral'):
                error(_error('InvalidArguments', 'Failed to parse advertisement.'))
                return
            self.advertisements[key] = dict(props)
            _update_instances(self)
            reply()

        def on_error(e):
            self.registering.discard(key)
            error(_error('InvalidArguments', 'Failed to parse advertisement: ' +
                         str(e.get_dbus_message())))

        self.connection.call_async(sender, advertisement, dbus.PROPERTIES_IFACE, 'GetAll', 's',
                                   (ADV_IFACE,), on_properties, on_error, timeout=10)

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterAdvertisement(self, advertisement, sender=None):
        if self.advertisements.pop((sender, str(advertisement)), None) is None:
            raise _error('DoesNotExist', 'Does Not Exist')
        _update_instances(self)


def _update_instances(adapter):
    active = dbus.Byte(len(adapter.advertisements), variant_level=1)
    adapter.props[ADV_MANAGER_IFACE]['ActiveInstances'] = active
    _emit_changed(adapter, ADV_MANAGER_IFACE, {'ActiveInstances': active})


def _parse_application(root, objects):
    '''Checks an application's objects as the stack does; returns its services.'''
    def invalid(what, path):
        return _error('InvalidArguments', f'Failed to parse {what} {path}')

    services, characteristics = {}, {}
    for path, interfaces in objects.items():
        path = str(path)
        if not (path == root or path.startswith(root.rstrip('/') + '/')):
            continue
        if SERVICE_IFACE in interfaces:
            props = interfaces[SERVICE_IFACE]
            if not UUID_RE.match(str(props.get('UUID', ''))) or 'Primary' not in props:
                raise invalid('service', path)
            services[path] = {'uuid': str(props['UUID']), 'characteristics': {}}
    for path, interfaces in objects.items():
        if CHRC_IFACE not in interfaces:
            continue
        props = interfaces[CHRC_IFACE]
        flags = [str(f) for f in props.get('Flags', [])]
        service = str(props.get('Service', ''))
        if (not UUID_RE.match(str(props.get('UUID', ''))) or service not in services or
                'Flags' not in props or not set(flags) <= CHRC_FLAGS):
            raise invalid('characteristic', path)
        characteristics[str(path)] = services[service]['characteristics'][str(path)] = {
            'uuid': str(props['UUID']), 'flags': flags, 'descriptors': {}}
    for path, interfaces in objects.items():
        if DESC_IFACE not in interfaces:
            continue
        props = interfaces[DESC_IFACE]
        flags = [str(f) for f in props.get('Flags', [])]
        characteristic = str(props.get('Characteristic', ''))
        if (not UUID_RE.match(str(props.get('UUID', ''))) or characteristic not in characteristics or
                'Flags' not in props or not set(flags) <= DESC_FLAGS):
            raise invalid('descriptor', path)
        characteristics[characteristic]['descriptors'][str(path)] = str(props['UUID'])
    if not services:
        raise _error('InvalidArguments', 'No valid service object found')
    return services


class _Device:
    '''Device1 pairing.'''

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='',
                         async_callbacks=('reply', 'error'))
    def Pair(self, reply=None, error=None):
        adapter = mockobject.objects[str(self.props[DEVICE_IFACE]['Adapter'])]
        if not _powered(adapter):
            error(_error('NotReady', 'Resource Not Ready'))
            return
        if self.props[DEVICE_IFACE]['Paired']:
            error(_error('AlreadyExists', 'Already Exists'))
            return
        if self.pairing:
            error(_error('InProgress', 'In Progress'))
            return
        attempt = (reply, error)
        self.pairing = attempt

        def finish():
            if self.pairing is not attempt:
                return False
            self.pairing = None
            failure = _State.parameters.get('pair_error')
            if failure:
                error(dbus.exceptions.DBusException('Pairing failed', name=str(failure)))
                return False
            PairDevice(_State.main, adapter.path.rsplit('/', 1)[1],
                       str(self.props[DEVICE_IFACE]['Address']), bluez5.MOCK_PHONE_CLASS)
            reply()
            return False

        GLib.timeout_add(int(_State.parameters.get('pair_delay_ms', 200)), finish)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
    def CancelPairing(self):
        if not self.pairing:
            raise _error('DoesNotExist', 'Does Not Exist')
        _, error = self.pairing
        self.pairing = None
        error(_error('AuthenticationCanceled', 'Authentication Canceled'))


def _install_device_methods(device):
    device.pairing = None
    _install(device, DEVICE_IFACE, 'Pair', _Device.Pair)
    _install(device, DEVICE_IFACE, 'CancelPairing', _Device.CancelPairing)


def _client_left(name, old_owner, new_owner):
    '''A client that leaves the bus loses what it registered.'''
    adapter = _State.adapter
    if adapter is None or new_owner or not name.startswith(':'):
        return
    _end_sessions(adapter, name)
    for table in (adapter.applications, adapter.advertisements):
        for key in [k for k in table if k[0] == name]:
            del table[key]
    _update_instances(adapter)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    _State.parameters = dict(parameters or {})
    _State.main = mock
    # The stock template's helpers find the main object by its path, which
    # dbusmock records only once load has returned.
    mockobject.objects.setdefault(MAIN_OBJ, mock)
    if not _State.parameters.get('adapter', True):
        return
    path = AddAdapter(mock, 'hci0', 'mock-adapter')
    adapter = mockobject.objects[path]
    adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(
        bool(_State.parameters.get('powered', False)), variant_level=1)
    adapter.discovery_sessions = set()
    adapter.discovery_filters = {}
    adapter.applications = {}
    adapter.advertisements = {}
    adapter.registering = set()
    for name in ('StartDiscovery', 'StopDiscovery', 'SetDiscoveryFilter'):
        _install(adapter, ADAPTER_IFACE, name, getattr(_Adapter, name))
    _install(adapter, dbus.PROPERTIES_IFACE, 'Set', _Adapter.Set)
    for name in ('RegisterApplication', 'UnregisterApplication'):
        _install(adapter, GATT_MANAGER_IFACE, name, getattr(_Adapter, name))
    for name in ('RegisterAdvertisement', 'UnregisterAdvertisement'):
        _install(adapter, ADV_MANAGER_IFACE, name, getattr(_Adapter, name))
    adapter.AddProperties(ADV_MANAGER_IFACE, {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(4, variant_level=1),
        'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s',
                                        variant_level=1),
    })
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    _State.adapter = adapter

    device_path = AddDevice(mock, 'hci0', KNOWN_ADDRESS, 'mock-peer')
    device = mockobject.objects[device_path]
    # Known to the stack, not in range: no signal strength.
    del device.props[DEVICE_IFACE]['RSSI']
    _install_device_methods(device)

    mock.connection.add_signal_receiver(_client_left, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus',
                                        path='/org/freedesktop/DBus')
