'''The Linux Bluetooth stack's D-Bus API, mocked for the bridge's tests.

A python-dbusmock template: it loads the stock bluez5 template and replaces
or adds what the bridge uses, following the stack's documentation
(doc/adapter-api.txt, doc/device-api.txt, doc/gatt-api.txt,
doc/advertising-api.txt) and, where that is silent, its code (BlueZ 5.66:
src/adapter.c, src/device.c, src/advertising.c, src/gatt-database.c). Each
behaviour names the function it follows.

What exists:
 - adapter hci0, switched off at the start (the suite expects an adapter
   that is off when the tests begin), and no remote device: a device exists
   only once discovered, added by the test (AddDevice) or paired;
 - while any client discovers, a low-energy device (C0:FF:EE:00:00:01) and
   a classic one (00:1B:DC:00:00:02) are found, as the merged discovery
   filter allows (a client with Transport "le" alone finds only the first);
   the low-energy device's RSSI then changes twice a second.

Timing as the stack has it: property sets are answered before their
PropertiesChanged signal; the Alias changes alias_delay_ms after the reply
(the controller takes the name first); switching off sends one signal with
Powered and Discovering after the reply, once the pairings in flight have
failed.

Parameters (JSON, dbusmock's -p), all optional:
  adapter             false: no adapter at all (default true)
  powered             true: the adapter starts switched on (default false)
  alias_delay_ms      how long after the reply to an Alias set the alias
                      changes (default 50)
  power_delay_ms      how long the controller takes to switch on or off; the
                      reply to the Powered set comes then (default 0)
  pair_delay_ms       how long a pairing takes (default 200)
  pair_error          error name every pairing ends with, instead of success
  supported_instances advertising instances of the controller (default 4)
  pair_agent          what a pairing asks the pairing client's agent: "pin"
                      (RequestPinCode), "passkey" (RequestPasskey), "confirm"
                      (RequestConfirmation of passkey 123456) or "consent"
                      (RequestAuthorization); default none (just works)
  pin_code, passkey   the answers the remote device expects ("0000", 123456)
  gatt_connect_ms     how long Device1.Connect of the GATT peer takes; its
                      services resolve 20 ms after the reply (default 30)
  link_idle_ms        how long the link of a pairing device stays up after
                      a pairing that succeeded (default 100)

The devices that pair in each way (PairingDevice, StartPairing: "Devices
that pair in each way" below) serve the remote device control table.

The low-energy device is a GATT server (see "A remote GATT server" below);
the org.bluez.Mock Peer* methods drive it for the tests.
'''

import socket

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The stock template's Mock methods stay available on the main object;
# AddDevice is replaced below.
from dbusmock.templates.bluez5 import (  # noqa: F401 pylint: disable=unused-import
    AddAdapter, BlockDevice, ConnectDevice, DisconnectDevice, PairDevice, RemoveAdapter,
    RemoveAdapterWithDevices)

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

LE_ADDRESS = 'C0:FF:EE:00:00:01'
CLASSIC_ADDRESS = '00:1B:DC:00:00:02'
# src/adapter.h MAX_NAME_LENGTH (248): src/adapter.c set_name copies
# MAX_NAME_LENGTH - 1 bytes of a name (strncpy into a zeroed buffer), 247.
MAX_NAME_BYTES = 247

UUID_RE = __import__('re').compile(
    r'^([0-9a-fA-F]{4}|[0-9a-fA-F]{8}|'
    r'[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$')
CHRC_FLAGS = {'broadcast', 'read', 'write-without-response', 'write', 'notify', 'indicate',
              'authenticated-signed-writes', 'extended-properties', 'reliable-write',
              'writable-auxiliaries', 'encrypt-read', 'encrypt-write', 'encrypt-notify',
              'encrypt-indicate', 'encrypt-authenticated-read', 'encrypt-authenticated-write',
              'encrypt-authenticated-notify', 'encrypt-authenticated-indicate', 'secure-read',
              'secure-write', 'secure-notify', 'secure-indicate', 'authorize'}
DESC_FLAGS = {'read', 'write', 'encrypt-read', 'encrypt-write', 'encrypt-authenticated-read',
              'encrypt-authenticated-write', 'secure-read', 'secure-write', 'authorize'}
# src/adapter.c parse_discovery_filter_entry: the keys it knows.
FILTER_KEYS = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'}


def _error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def _emit_changed(obj, iface, changed):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(changed, signature='sv'), dbus.Array([], signature='s')])


def _install(obj, iface, name, method):
    '''Puts a dbus-python method on one mock object (not on the class).'''
    obj.methods.setdefault(iface, {})[name] = (method._dbus_in_signature,
                                               method._dbus_out_signature, '', method)


def _later(ms, fn, *args):
    '''Runs fn once, ms milliseconds from now (0: when the main loop is next idle).'''
    def run():
        fn(*args)
        return False
    if ms <= 0:
        GLib.idle_add(run)
    else:
        GLib.timeout_add(ms, run)


class _State:
    '''What the mocked stack keeps beyond the objects' properties.'''
    parameters = {}
    agents = {}  # pairing agents by client
    default_agent = None  # the client whose agent is the default
    adapter = None
    main = None


def _param(name, default):
    return _State.parameters.get(name, default)


def _powered(adapter):
    return bool(adapter.props[ADAPTER_IFACE]['Powered'])


# --- Discovery -------------------------------------------------------------

def _merged_transport(adapter):
    '''The transports the merged filter of the discovering clients allows.

    src/adapter.c merge_discovery_filters: a client without a filter makes
    the discovery unfiltered; otherwise the transports of all filters add
    up ("auto" is both).'''
    transports = set()
    for sender in adapter.discovery_sessions:
        wanted = str(adapter.discovery_filters.get(sender, {}).get('Transport', 'auto'))
        transports |= {'le', 'bredr'} if wanted == 'auto' else {wanted}
    return transports


def _set_discovering(adapter, value):
    '''src/adapter.c start_discovery_complete / stop_discovery_complete:
    Discovering changes (and is signalled) only when it differs.'''
    if bool(adapter.props[ADAPTER_IFACE]['Discovering']) == value:
        return
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(value, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(value, variant_level=1)})
    if value:
        GLib.timeout_add(100, _discovery_tick, adapter)


def _device_path(adapter, address):
    return adapter.path + '/dev_' + address.replace(':', '_')


def _discovery_tick(adapter):
    '''While discovering: the devices in range are heard (again), as the
    merged filter allows (src/adapter.c device_found_callback,
    is_filter_match).'''
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    transports = _merged_transport(adapter)
    for address, name, transport in ((LE_ADDRESS, 'mock-le-peripheral', 'le'),
                                     (CLASSIC_ADDRESS, 'mock-classic-peer', 'bredr')):
        if transport not in transports:
            continue
        path = _device_path(adapter, address)
        if path not in mockobject.objects:
            device = mockobject.objects[_add_device(adapter, address, name, heard=True)]
            if transport == 'le':
                device.props[DEVICE_IFACE]['AddressType'] = dbus.String('random', variant_level=1)
        elif transport == 'le':
            device = mockobject.objects[path]
            rssi = -50 if int(device.props[DEVICE_IFACE].get('RSSI', -70)) != -50 else -70
            device.props[DEVICE_IFACE]['RSSI'] = dbus.Int16(rssi, variant_level=1)
            _emit_changed(device, DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})
    GLib.timeout_add(500, _discovery_tick, adapter)
    return False


def _end_session(adapter, sender):
    '''src/adapter.c stop_discovery / discovery_disconnect: one client's
    session ends; the discovery stops when it was the last.'''
    adapter.discovery_sessions.discard(sender)
    adapter.discovery_filters.pop(sender, None)
    if not adapter.discovery_sessions:
        _set_discovering(adapter, False)


# --- Devices ---------------------------------------------------------------

def _add_device(adapter, address, alias, heard=False):
    '''A Device1 object as src/device.c device_create makes it, announced
    with InterfacesAdded; with an RSSI only when heard in discovery.'''
    if heard:
        path = bluez5.AddDevice(_State.main, adapter.path.rsplit('/', 1)[1], address, alias)
    else:
        path = _add_silent_device(adapter, address, alias)
    device = mockobject.objects[path]
    device.pairing = None
    _install(device, DEVICE_IFACE, 'Pair', _Device.Pair)
    _install(device, DEVICE_IFACE, 'CancelPairing', _Device.CancelPairing)
    return path


def _add_silent_device(adapter, address, alias):
    '''A device the stack knows without hearing it (stored, or added by the
    test): the stock AddDevice's properties without an RSSI.'''
    # The stock helper announces the device with its arbitrary RSSI; build
    # the same object and announce it without one.
    saved = mockobject.objects['/'].EmitSignal
    announced = []
    mockobject.objects['/'].EmitSignal = lambda *args: announced.append(args)
    try:
        path = bluez5.AddDevice(_State.main, adapter.path.rsplit('/', 1)[1], address, alias)
    finally:
        mockobject.objects['/'].EmitSignal = saved
    device = mockobject.objects[path]
    del device.props[DEVICE_IFACE]['RSSI']
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), {DEVICE_IFACE: device.props[DEVICE_IFACE]}])
    return path


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sss', out_signature='s')
def AddDevice(_self, adapter_device_name, device_address, alias):
    '''Test helper: a device the stack knows but does not hear (no RSSI),
    with the stack's pairing methods. Returns its object path.'''
    adapter = mockobject.objects['/org/bluez/' + adapter_device_name]
    return _add_device(adapter, device_address, alias)


# --- Adapter1, GattManager1, LEAdvertisingManager1 ---------------------------

class _Adapter:
    '''Adapter1, GattManager1 and LEAdvertisingManager1 methods.'''

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def StartDiscovery(self, sender=None, reply=None, error=None):
        # src/adapter.c start_discovery: NotReady when off; a client that
        # already discovers gets btd_error_busy, which src/error.c makes
        # InProgress "Operation already in progress"; the reply comes when the
        # discovery has started (start_discovery_complete), before the
        # Discovering signal.
        if not _powered(self):
            error(_error('NotReady', 'Resource Not Ready'))
            return
        if sender in self.discovery_sessions:
            error(_error('InProgress', 'Operation already in progress'))
            return
        self.discovery_sessions.add(sender)
        reply()
        _later(0, lambda: self.discovery_sessions and _set_discovering(self, True))

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def StopDiscovery(self, sender=None, reply=None, error=None):
        # src/adapter.c stop_discovery: NotReady when off, Failed "No
        # discovery started" for a client without a session; the reply
        # before the Discovering signal (stop_discovery_complete).
        if not _powered(self):
            error(_error('NotReady', 'Resource Not Ready'))
            return
        if sender not in self.discovery_sessions:
            error(_error('Failed', 'No discovery started'))
            return
        reply()
        _end_session(self, sender)

    @dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='',
                         sender_keyword='sender')
    def SetDiscoveryFilter(self, properties, sender=None):
        # src/adapter.c set_discovery_filter: NotReady when off,
        # InvalidArguments for an unknown key or transport; an empty filter
        # clears the client's.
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

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='',
                         async_callbacks=('reply', 'error'))
    def Set(self, interface_name, property_name, value, reply=None, error=None):
        props = self.props.get(interface_name)
        if props is None or property_name not in props:
            error(dbus.exceptions.DBusException(
                'No such property ' + property_name, name='org.freedesktop.DBus.Error.InvalidArgs'))
            return
        if interface_name == ADAPTER_IFACE and property_name == 'Alias':
            _set_alias(self, str(value), reply, error)
            return
        if interface_name == ADAPTER_IFACE and property_name == 'Powered':
            # src/adapter.c property_set_mode: Busy while a change of the
            # same setting is pending at the controller; the reply comes
            # with the controller's answer (set_mode_complete),
            # power_delay_ms later.
            if self.power_pending:
                error(_error('Busy', 'Operation already in progress'))
                return
            delay = int(_param('power_delay_ms', 0))
            if delay <= 0 or bool(props[property_name]) == bool(value):
                _set_powered(self, bool(value), reply)
                return
            self.power_pending = True

            def complete():
                self.power_pending = False
                _set_powered(self, bool(value), reply)

            _later(delay, complete)
            return
        # src/adapter.c property_set_mode and the other setters: the reply,
        # then a signal only for a value that changed.
        reply()
        if props[property_name] != value:
            props[property_name] = value
            _emit_changed(self, interface_name, {property_name: value})

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RegisterApplication(self, application, options, sender=None, reply=None, error=None):
        # src/gatt-database.c manager_register_app: AlreadyExists for an
        # application registered twice; the application's objects are read
        # with GetManagedObjects at the client, then checked.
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
            error(_error('Failed', 'Failed to read the application: ' +
                         str(e.get_dbus_message())))

        self.connection.call_async(sender, application, OBJECT_MANAGER_IFACE, 'GetManagedObjects',
                                   '', (), on_objects, on_error, timeout=10)

    @dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterApplication(self, application, sender=None):
        # src/gatt-database.c manager_unregister_app: DoesNotExist.
        if self.applications.pop((sender, str(application)), None) is None:
            raise _error('DoesNotExist', 'Does Not Exist')

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RegisterAdvertisement(self, advertisement, options, sender=None, reply=None, error=None):
        # src/advertising.c register_advertisement: AlreadyExists for one
        # registered twice, NotPermitted "Maximum advertisements reached"
        # past the controller's instances; the properties are read at the
        # client and parsed (parse_advertisement): no Type is a broadcast,
        # an unknown one Failed "Failed to parse advertisement.".
        key = (sender, str(advertisement))
        if key in self.advertisements or key in self.registering:
            error(_error('AlreadyExists', 'Already Exists'))
            return
        if len(self.advertisements) + len(self.registering) >= self.max_advertisements:
            error(_error('NotPermitted', 'Maximum advertisements reached'))
            return
        self.registering.add(key)

        def on_properties(props):
            self.registering.discard(key)
            if str(props.get('Type', 'broadcast')) not in ('broadcast', 'peripheral'):
                error(_error('Failed', 'Failed to parse advertisement.'))
                return
            self.advertisements[key] = dict(props)
            _update_instances(self)
            reply()

        def on_error(_e):
            self.registering.discard(key)
            error(_error('Failed', 'Failed to parse advertisement.'))

        self.connection.call_async(sender, advertisement, dbus.PROPERTIES_IFACE, 'GetAll', 's',
                                   (ADV_IFACE,), on_properties, on_error, timeout=10)

    @dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterAdvertisement(self, advertisement, sender=None):
        # src/advertising.c unregister_advertisement: DoesNotExist.
        if self.advertisements.pop((sender, str(advertisement)), None) is None:
            raise _error('DoesNotExist', 'Does Not Exist')
        _update_instances(self)


def _set_alias(adapter, name, reply, error):
    '''src/adapter.c property_set_alias: the same alias again is answered
    with nothing to do; otherwise set_name keeps 247 bytes (MAX_NAME_LENGTH
    - 1; a cut through a character fails g_utf8_validate: -EINVAL, answered
    InvalidArguments) and sends it to the controller, and the reply
    goes out at once. The alias changes, with its signal, only when the
    controller has taken the name (set_local_name_complete,
    local_name_changed_callback), alias_delay_ms later. An empty alias
    restores the system name.'''
    if name == adapter.stored_alias:
        reply()
        return
    data = name.encode('utf-8')[:MAX_NAME_BYTES]
    try:
        taken = data.decode('utf-8') if name else str(adapter.props[ADAPTER_IFACE]['Name'])
    except UnicodeDecodeError:
        error(_error('InvalidArguments', 'Invalid arguments in method call'))
        return
    adapter.stored_alias = name
    reply()

    def complete():
        props = adapter.props[ADAPTER_IFACE]
        if str(props['Alias']) == taken:
            return
        props['Alias'] = dbus.String(taken, variant_level=1)
        _emit_changed(adapter, ADAPTER_IFACE, {'Alias': props['Alias']})

    _later(int(_param('alias_delay_ms', 50)), complete)


def _set_powered(adapter, on, reply):
    '''src/adapter.c property_set_mode / set_mode_complete: the reply, then
    the new settings (settings_changed). Switching off (adapter_stop) first
    fails the pairings in flight (reply_pending_requests), ends every
    discovery session, then emits Powered and Discovering together (one
    PropertiesChanged, as the stack's property signals are grouped).'''
    props = adapter.props[ADAPTER_IFACE]
    reply()
    if bool(props['Powered']) == on:
        return
    props['Powered'] = dbus.Boolean(on, variant_level=1)
    if on:
        _emit_changed(adapter, ADAPTER_IFACE, {'Powered': props['Powered']})
        return
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(adapter.path + '/') and getattr(obj, 'pairing', None):
            _, fail = obj.pairing
            obj.pairing = None
            _cancel_agent(obj)
            # device_cancel_bonding(device, HCI_OE_USER_ENDED_CONNECTION):
            # 0x13, read as the status MGMT_STATUS_ALREADY_PAIRED by
            # new_authentication_return.
            if fail is not None:  # a pairing the remote started has no caller
                fail(_error('AlreadyExists', 'Already Paired'))
    # The kernel drops every link before it reports the power-off.
    if _Central.connected:
        _central_end('')
    peer = _peer_device()
    if peer is not None:
        _peer_disconnect(peer)
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(adapter.path + '/') and getattr(obj, 'pairing_kind', None):
            obj.pairing = None
            _set_connected(obj, False)
    adapter.discovery_sessions.clear()
    adapter.discovery_filters.clear()
    props['Discovering'] = dbus.Boolean(False, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE,
                  {'Powered': props['Powered'], 'Discovering': props['Discovering']})


def _update_instances(adapter):
    '''src/advertising.c get_active_instances / get_instances: ActiveInstances
    is the number of registered advertisements, SupportedInstances what is
    left of the controller's max_ads (max_ads - active); both change as
    advertisements come and go (add_client_complete, client_remove emit
    both).'''
    props = adapter.props[ADV_MANAGER_IFACE]
    active = dbus.Byte(len(adapter.advertisements), variant_level=1)
    left = dbus.Byte(max(0, adapter.max_advertisements - len(adapter.advertisements)),
                     variant_level=1)
    changed = {}
    if props['ActiveInstances'] != active:
        props['ActiveInstances'] = changed['ActiveInstances'] = active
    if props['SupportedInstances'] != left:
        props['SupportedInstances'] = changed['SupportedInstances'] = left
    if changed:
        _emit_changed(adapter, ADV_MANAGER_IFACE, changed)


def _parse_application(root, objects):
    '''src/gatt-database.c client_ready / register_service /
    register_characteristic / register_descriptor: checks an application's
    objects; returns its services. An object that does not parse sets
    app->failed, and client_ready answers that, like an application with no
    service, with Failed "No valid service object found".'''
    def invalid(_what, _path):
        return _error('Failed', 'No valid service object found')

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
        raise _error('Failed', 'No valid service object found')
    return services


class _AgentManager:
    '''AgentManager1 on /org/bluez.'''

    @dbus.service.method('org.bluez.AgentManager1', in_signature='os', out_signature='',
                         sender_keyword='sender')
    def RegisterAgent(self, agent, capability, sender=None):
        # src/agent.c register_agent: AlreadyExists for a client's second
        # agent, InvalidArguments for an unknown capability; one agent per
        # client, removed when the client leaves the bus.
        if sender in _State.agents:
            raise _error('AlreadyExists', 'Already Exists')
        if capability not in ('DisplayOnly', 'DisplayYesNo', 'KeyboardOnly', 'NoInputNoOutput',
                              'KeyboardDisplay', ''):
            raise _error('InvalidArguments', 'Invalid arguments in method call')
        _State.agents[sender] = str(agent)

    @dbus.service.method('org.bluez.AgentManager1', in_signature='o', out_signature='',
                         sender_keyword='sender')
    def UnregisterAgent(self, agent, sender=None):
        # src/agent.c unregister_agent: DoesNotExist (btd_error_does_not_exist,
        # "Does Not Exist") for a client without that agent.
        if _State.agents.get(sender) != str(agent):
            raise _error('DoesNotExist', 'Does Not Exist')
        del _State.agents[sender]
        if _State.default_agent == sender:
            _State.default_agent = None

    @dbus.service.method('org.bluez.AgentManager1', in_signature='o', out_signature='',
                         sender_keyword='sender')
    def RequestDefaultAgent(self, agent, sender=None):
        # src/agent.c request_default: DoesNotExist "Does Not Exist" unless
        # the client registered that agent; the default agent answers the
        # pairings nobody asked for by Pair (agent_get(NULL)).
        if _State.agents.get(sender) != str(agent):
            raise _error('DoesNotExist', 'Does Not Exist')
        _State.default_agent = sender


def _agent_of(sender):
    """src/agent.c agent_get: the agent of the client `sender` when it has
    one, else the default agent (RequestDefaultAgent); (bus name, path) or
    None."""
    if sender is not None and sender in _State.agents:
        return sender, _State.agents[sender]
    owner = _State.default_agent
    if owner is not None and owner in _State.agents:
        return owner, _State.agents[owner]
    return None


def _failed():
    # A refused or wrong answer becomes a negative reply to the kernel
    # (src/device.c pincode_cb, confirm_cb, passkey_cb:
    # btd_adapter_pincode_reply / confirm_reply / passkey_reply); the
    # controller's failure (Authentication Failure 0x05, PIN or Key Missing
    # 0x06) is MGMT_STATUS_AUTH_FAILED in the kernel's table (net/bluetooth/
    # mgmt.c mgmt_status_table), which src/device.c new_authentication_return
    # makes AuthenticationFailed: the stack does not tell a refusal from a
    # wrong key.
    return _error('AuthenticationFailed', 'Authentication Failed')


def _call_agent(device, agent, member, signature, args, accepted, done):
    """One question to `agent` (src/agent.c agent_request_pincode,
    agent_request_passkey, agent_request_confirmation,
    agent_request_authorization, agent_display_passkey); `done` gets None
    or the pairing's error."""
    if agent is None:
        done(None)  # no agent: the pairing runs as NoInputNoOutput
        return
    asking = object()
    device.agent_request = (asking, agent)

    def settle(outcome):
        # An answer after agent_cancel has nobody to go to.
        if getattr(device, 'agent_request', None) is None or device.agent_request[0] is not asking:
            return
        device.agent_request = None
        done(outcome)

    def answered(*answer):
        settle(None if accepted(answer[0] if answer else None) else _failed())

    device.connection.call_async(agent[0], agent[1], 'org.bluez.Agent1', member, signature,
                                 args, answered, lambda _e: settle(_failed()), timeout=30)


def _cancel_agent(device):
    """src/agent.c agent_cancel: a question still waiting for its answer is
    withdrawn with Agent1.Cancel (send_cancel_request); called when the
    pairing ends under it (src/device.c bonding_request_free,
    device_bonding_complete, device_cancel_authentication)."""
    request = getattr(device, 'agent_request', None)
    if request is None:
        return
    device.agent_request = None
    owner, path = request[1]
    device.connection.call_async(owner, path, 'org.bluez.Agent1', 'Cancel', '', (),
                                 lambda *_a: None, lambda _e: None, timeout=10)


def _ask_agent(device, sender, question, done):
    """The pair_agent parameter's questions (devices added by the tests):
    src/device.c pair_device takes the agent of the pairing client
    (agent_get)."""
    path = dbus.ObjectPath(device.path)
    pin = str(_param('pin_code', '0000'))
    passkey = int(_param('passkey', 123456))
    calls = {
        'pin': ('RequestPinCode', 'o', (path,), lambda answer: str(answer) == pin),
        'passkey': ('RequestPasskey', 'o', (path,), lambda answer: int(answer) == passkey),
        'confirm': ('RequestConfirmation', 'ou', (path, dbus.UInt32(passkey)), lambda _a: True),
        'consent': ('RequestAuthorization', 'o', (path,), lambda _a: True),
    }
    member, signature, args, accepted = calls[question]
    agent = _State.agents.get(sender)
    _call_agent(device, (sender, agent) if agent else None, member, signature, args, accepted,
                done)


# --- Devices that pair in each way -------------------------------------------
#
# One classic device per way of pairing of the remote device control table
# (bthal/remote_control.h bt_remote_pairing_t), created on demand by
# PairingDevice and driven by StartPairing. What the stack asks its agent
# follows the kernel's choice of association model from the two IO
# capabilities and the stack's answers to it (src/adapter.c
# pin_code_request_callback, user_confirm_request_callback,
# user_passkey_request_callback, user_passkey_notify_callback; src/device.c
# device_request_pincode, device_confirm_passkey, device_request_passkey,
# device_notify_passkey).

JUST_WORKS, PIN, CONFIRMATION, ENTRY, CONSENT, NOTIFICATION, REJECT = range(1, 8)
PAIRING_KEYS = {PIN: 1234, CONFIRMATION: 271828, ENTRY: 314159, NOTIFICATION: 161803}


def _pairing_address(kind):
    return '00:1B:DC:10:00:%02X' % kind


def _pairing_question(device, kind, locally):
    """(member, signature, args, accepted) of what the stack asks for a
    pairing of the way `kind`, or None when it asks nothing."""
    path = dbus.ObjectPath(device.path)
    key = PAIRING_KEYS.get(kind, 0)
    if kind == PIN:
        # pin_code_request_callback -> device_request_pincode:
        # RequestPinCode; the remote checks the PIN (a wrong one fails the
        # authentication).
        return 'RequestPinCode', 'o', (path,), lambda answer: str(answer) == str(key)
    if kind == CONFIRMATION:
        # user_confirm_request_callback, confirm_hint 0 (numeric
        # comparison) -> device_confirm_passkey: RequestConfirmation with
        # the value both sides show.
        return 'RequestConfirmation', 'ou', (path, dbus.UInt32(key)), lambda _a: True
    if kind == ENTRY:
        # user_passkey_request_callback -> device_request_passkey:
        # RequestPasskey; the key typed must be the one the remote shows.
        return 'RequestPasskey', 'o', (path,), lambda answer: int(answer) == key
    if kind == CONSENT and not locally:
        # user_confirm_request_callback, confirm_hint 1 (just works as the
        # acceptor) -> device_confirm_passkey: with no bonding request
        # (device->bonding NULL) agent_request_authorization, i.e.
        # RequestAuthorization. When this client called Pair the stack
        # accepts by itself ("the client has indicated the intent to pair"):
        # no question at all.
        return 'RequestAuthorization', 'o', (path,), lambda _a: True
    return None


def _set_connected(device, value):
    """src/device.c device_add_connection / device_remove_connection: the
    link's Connected property, signalled when it changes."""
    if bool(device.props[DEVICE_IFACE].get('Connected', False)) == value:
        return
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(value, variant_level=1)
    _emit_changed(device, DEVICE_IFACE, {'Connected': device.props[DEVICE_IFACE]['Connected']})


def _drop_link_later(device):
    """After a pairing the kernel closes the link once no profile uses it
    (its idle disconnect); link_idle_ms stands for that wait."""
    _later(int(_param('link_idle_ms', 100)),
           lambda: device.pairing is None and _set_connected(device, False))


def _set_paired(device):
    """src/device.c device_bonding_complete -> device_set_paired: Paired
    (and Bonded, the key being stored: device_set_bonded) changes."""
    adapter = mockobject.objects[str(device.props[DEVICE_IFACE]['Adapter'])]
    PairDevice(_State.main, adapter.path.rsplit('/', 1)[1],
               str(device.props[DEVICE_IFACE]['Address']), bluez5.MOCK_PHONE_CLASS)
    if not bool(device.props[DEVICE_IFACE].get('Bonded', False)):
        device.props[DEVICE_IFACE]['Bonded'] = dbus.Boolean(True, variant_level=1)
        _emit_changed(device, DEVICE_IFACE, {'Bonded': device.props[DEVICE_IFACE]['Bonded']})


def _run_pairing(device, kind, agent, finish):
    """The kernel's pairing with a device of the way `kind`, started locally
    (Pair, `finish` the reply) or by the remote."""
    locally = device.pairing is not None and device.pairing[0] is not None
    if kind == REJECT:
        # The remote answers the IO capability request negatively (Pairing
        # Not Allowed, 0x18); the kernel's mgmt_status_table
        # (net/bluetooth/mgmt.c) reads it as MGMT_STATUS_REJECTED, which
        # src/device.c new_authentication_return makes
        # AuthenticationRejected.
        finish(_error('AuthenticationRejected', 'Authentication Rejected'))
        return
    if kind == NOTIFICATION:
        # user_passkey_notify_callback -> device_notify_passkey ->
        # agent_display_passkey: DisplayPasskey(device, passkey, entered 0),
        # a notification whose answer the stack does not wait for; the
        # remote types the key and the pairing completes.
        if agent is not None:
            device.connection.call_async(
                agent[0], agent[1], 'org.bluez.Agent1', 'DisplayPasskey', 'ouq',
                (dbus.ObjectPath(device.path), dbus.UInt32(PAIRING_KEYS[kind]), dbus.UInt16(0)),
                lambda *_a: None, lambda _e: None, timeout=30)
        _later(int(_param('pair_delay_ms', 200)), finish, None)
        return
    question = _pairing_question(device, kind, locally)
    if question is None:
        finish(None)
        return
    member, signature, args, accepted = question
    _call_agent(device, agent, member, signature, args, accepted, finish)


class _Device:
    """Device1 pairing."""

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def Pair(self, sender=None, reply=None, error=None):
        # src/device.c pair_device: AlreadyExists "Already Exists" when
        # bonded, InProgress while bonding; no power check: the kernel's
        # answer (MGMT_STATUS_NOT_POWERED) becomes AuthenticationFailed in
        # new_authentication_return.
        adapter = mockobject.objects[str(self.props[DEVICE_IFACE]['Adapter'])]
        if self.props[DEVICE_IFACE]['Paired']:
            error(_error('AlreadyExists', 'Already Exists'))
            return
        if self.pairing:
            error(_error('InProgress', 'In Progress'))
            return
        if not _powered(adapter):
            _later(0, error, _error('AuthenticationFailed', 'Authentication Failed'))
            return
        attempt = (reply, error)
        self.pairing = attempt
        kind = getattr(self, 'pairing_kind', None)

        def finish(agent_error=None):
            if self.pairing is not attempt:
                return
            self.pairing = None
            failure = _param('pair_error', None) if kind is None else None
            if agent_error is not None or failure:
                error(agent_error if agent_error is not None else
                      dbus.exceptions.DBusException('Pairing failed', name=str(failure)))
                if kind is not None:
                    # A failed authentication ends the link: the kernel
                    # reports the failure (MGMT_EV_AUTH_FAILED, the reply
                    # above) before the disconnection (device_remove_connection).
                    _set_connected(self, False)
                return
            else:
                # device_bonding_complete: Paired set (device_set_paired),
                # then the services browsed with the Pair call's message
                # (device_browse_sdp(device, bonding->msg)), whose
                # completion (browse_request_complete) replies: Paired
                # changes before the reply.
                _set_paired(self)
                reply()
            if kind is not None:
                _drop_link_later(self)

        def ask():
            if self.pairing is not attempt:
                return
            if kind is not None:
                # adapter.c connected_callback: the link is up (Connected)
                # before the kernel asks anything of the pairing.
                _set_connected(self, True)
                _run_pairing(self, kind, _agent_of(sender), finish)
                return
            question = _param('pair_agent', None)
            if question:
                _ask_agent(self, sender, str(question), finish)
            else:
                finish()

        _later(int(_param('pair_delay_ms', 200)), ask)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
    def CancelPairing(self):
        # src/device.c cancel_pairing: with no bonding request it removes
        # the device's bonding at the kernel (btd_adapter_remove_bonding:
        # MGMT_OP_UNPAIR_DEVICE with disconnect 1) and answers DoesNotExist;
        # the kernel drops the link and the keys, and tells every mgmt
        # socket but the stack's own (MGMT_EV_DEVICE_UNPAIRED skips the
        # requester), so Paired stays as it was. Otherwise
        # device_cancel_bonding(MGMT_STATUS_CANCELLED) withdraws the agent's
        # question (Agent1.Cancel) and fails the pairing with
        # AuthenticationCanceled.
        if not self.pairing or self.pairing[1] is None:
            # A pairing the remote started loses its link with the rest.
            self.pairing = None
            _cancel_agent(self)
            _set_connected(self, False)
            raise _error('DoesNotExist', 'Does Not Exist')
        _, error = self.pairing
        self.pairing = None
        _cancel_agent(self)
        error(_error('AuthenticationCanceled', 'Authentication Canceled'))
        if getattr(self, 'pairing_kind', None) is not None:
            _set_connected(self, False)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='u', out_signature='su')
def PairingDevice(_self, kind):
    """Test helper: the address and key of the device that pairs in the way
    `kind` (bt_remote_pairing_t), created (known, not heard) if the stack
    has no object for it; InvalidArguments for an unknown way."""
    kind = int(kind)
    if not JUST_WORKS <= kind <= REJECT:
        raise _error('InvalidArguments', 'no device pairs in the way %d' % kind)
    adapter = _State.adapter
    address = _pairing_address(kind)
    path = _device_path(adapter, address)
    if path not in mockobject.objects:
        _add_device(adapter, address, 'mock-pairing-%d' % kind)
    device = mockobject.objects[path]
    device.pairing_kind = kind
    return address, dbus.UInt32(PAIRING_KEYS.get(kind, 0))


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='s', out_signature='')
def StartPairing(_self, address):
    """Test helper: the device at `address` (one of PairingDevice's) starts
    pairing. With no Pair call the stack asks its default agent (new_auth
    takes agent_get(NULL)); on success Paired changes (device_bonding_complete
    with no bonding request: device_set_paired, no reply to anyone); a
    failure has no D-Bus trace but the link going down."""
    adapter = _State.adapter
    path = _device_path(adapter, str(address).upper())
    device = mockobject.objects.get(path)
    kind = getattr(device, 'pairing_kind', None) if device is not None else None
    if kind is None:
        raise _error('InvalidArguments', 'no pairing device at %s' % address)
    if kind == REJECT:
        raise _error('InvalidArguments', 'the device at %s refuses pairing' % address)
    if not _powered(adapter):
        raise _error('NotReady', 'Resource Not Ready')
    if device.props[DEVICE_IFACE]['Paired'] or device.pairing:
        raise _error('InProgress', 'In Progress')
    attempt = (None, None)
    device.pairing = attempt

    def finish(failure=None):
        if device.pairing is not attempt:
            return
        device.pairing = None
        if failure is None:
            _set_paired(device)
            _drop_link_later(device)
        else:
            _set_connected(device, False)

    def start():
        if device.pairing is not attempt:
            return
        _set_connected(device, True)
        agent = _agent_of(None)
        if agent is None and kind != JUST_WORKS:
            # new_auth: "No agent available": a negative reply, the pairing
            # fails.
            finish(_failed())
            return
        _run_pairing(device, kind, agent, finish)

    _later(int(_param('pair_delay_ms', 200)), start)


def _client_left(name, _old_owner, new_owner):
    '''src/adapter.c discovery_disconnect, src/gatt-database.c
    client_disconnect_cb, src/advertising.c client_disconnect_cb: a client
    that leaves the bus loses its session and registrations.'''
    adapter = _State.adapter
    if adapter is None or new_owner or not name.startswith(':'):
        return
    _State.agents.pop(name, None)
    if _State.default_agent == name:
        _State.default_agent = None
    if name in adapter.discovery_sessions:
        _end_session(adapter, name)
    adapter.discovery_filters.pop(name, None)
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
    manager = mockobject.objects['/org/bluez']
    for name in ('RegisterAgent', 'UnregisterAgent', 'RequestDefaultAgent'):
        _install(manager, 'org.bluez.AgentManager1', name, getattr(_AgentManager, name))
    if not _param('adapter', True):
        return
    path = AddAdapter(mock, 'hci0', 'mock-adapter')
    adapter = mockobject.objects[path]
    adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(bool(_param('powered', False)),
                                                           variant_level=1)
    # src/adapter.c property_get_uuids: the UUIDs of the local services
    # (GAP, GATT, device information).
    adapter.props[ADAPTER_IFACE]['UUIDs'] = dbus.Array(
        ['00001800-0000-1000-8000-00805f9b34fb', '00001801-0000-1000-8000-00805f9b34fb',
         '0000180a-0000-1000-8000-00805f9b34fb'], signature='s', variant_level=1)
    adapter.stored_alias = None
    adapter.power_pending = False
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
    # src/advertising.c read_adv_features_callback: max_ads is the
    # controller's max_instances; nothing is registered yet.
    adapter.max_advertisements = int(_param('supported_instances', 4))
    adapter.AddProperties(ADV_MANAGER_IFACE, {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(int(_param('supported_instances', 4)), variant_level=1),
        'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s',
                                        variant_level=1),
    })
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    _State.adapter = adapter
    _peer_reset()

    mock.connection.add_signal_receiver(_client_left, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus',
                                        path='/org/freedesktop/DBus')


# --- A remote GATT server ----------------------------------------------------
#
# The low-energy device LE_ADDRESS serves the database below once connected.
# The stack exports what it discovered as GattService1, GattCharacteristic1
# and GattDescriptor1 objects under the device (src/gatt-client.c
# service_create: "service%04x" of the start handle; characteristic_create:
# "char%04x" of the declaration handle, the value at the next handle;
# descriptor_create: "desc%04x"), and answers their methods by sending ATT
# requests to the remote; the remote's answers are simulated here, and the
# requests it received are logged in the form the peer control table gives
# ("read 0x0012", "write_req 0x0012 len=2", "prepare 0x0017 offset=18 len=18",
# "execute 1", "write_cmd 0x0012 len=3", "confirm 0x0022").

# The peer's server MTU; the stack exchanges its own (btd_opts.gatt_mtu,
# 517 by default: src/main.c) when it connects, before discovery
# (src/shared/gatt-client.c bt_gatt_client_new exchanges first), so the link
# carries the smaller one by the time the objects are exported.
PEER_SERVER_MTU = 247
PEER_MTU = min(517, PEER_SERVER_MTU)
TEST_BASE = '9d3c2a00-41b7-4e58-a1f6-2c8e5b7d00'
CCC_UUID = '00002902-0000-1000-8000-00805f9b34fb'
READ, WRITE, AUTHENTICATED, AUTHORIZATION, KEY_SIZE = 1, 2, 4, 8, 16

# (role, declaration handle, uuid part, flags, permissions, value); a
# descriptor row has flags None and belongs to the characteristic above it.
PEER_LAYOUT = [
    (1, 0x0011, 0x10, ['read', 'write', 'write-without-response'], READ | WRITE, b'\x01\x02\x03\x04'),
    (11, 0x0013, 0x20, None, READ, b'ro'),
    (12, 0x0014, 0x21, None, WRITE, b''),
    (13, 0x0015, 0x22, None, READ | WRITE | AUTHENTICATED, b'au'),
    (2, 0x0016, 0x11, ['read', 'write'], READ | WRITE, bytes((i * 7) & 0xFF for i in range(512))),
    (3, 0x0018, 0x12, ['read'], READ, b'read-only'),
    (4, 0x001a, 0x13, ['write'], WRITE, b''),
    (5, 0x001c, 0x14, ['read', 'write'], READ | WRITE | AUTHENTICATED, b'secret'),
    (6, 0x001e, 0x15, ['read', 'notify'], READ, b'\x00'),
    (0, 0x0020, None, None, READ | WRITE, b'\x00\x00'),  # its configuration descriptor
    (7, 0x0021, 0x16, ['read', 'indicate'], READ, b'\x00'),
    (0, 0x0023, None, None, READ | WRITE, b'\x00\x00'),
    (8, 0x0024, 0x17, ['read', 'write'], READ | WRITE | AUTHORIZATION, b'authz'),
    (9, 0x0026, 0x18, ['read', 'write'], READ | WRITE | KEY_SIZE, b'key'),
    (10, 0x0028, 0x19, ['read'], READ, bytes(range(22))),
]
PEER_SERVICE = 0x0010
# The service a database change replaces (role 14, its characteristic role
# 15): before the change, then after it.
EXTRA_SERVICES = [(0x0040, 0x30, [(15, 0x0041, 0x31, ['read'], READ, b'before')]),
                  (0x0050, 0x32, [(15, 0x0051, 0x33, ['read'], READ, b'after')])]
FLAG_BITS = {'broadcast': 0x01, 'read': 0x02, 'write-without-response': 0x04, 'write': 0x08,
             'notify': 0x10, 'indicate': 0x20, 'authenticated-signed-writes': 0x40,
             'extended-properties': 0x80}


class _Peer:
    '''The remote server's state beyond the exported objects.'''
    values = {}       # handle -> bytes (value handles and descriptors)
    permissions = {}  # handle -> bits
    log = []
    fail_next = 0
    hold = False
    held = []         # functions that answer a held request
    confirmations = 0
    reads = {}            # handle -> (offset, [(reply, error)]) of the read in flight
    writes = set()        # handles with a write in flight
    write_acquired = {}   # handle -> the link's end of AcquireWrite's socket
    notify_acquired = {}  # handle -> the link's end of AcquireNotify's socket
    connected = False
    connecting = False
    attempt = None    # the error callback of the Connect under way
    changed = False   # the database change happened


def _peer_services():
    '''(start handle, uuid part, rows) of the services the peer has now.'''
    return [(PEER_SERVICE, 0x00, PEER_LAYOUT), EXTRA_SERVICES[1 if _Peer.changed else 0]]


def _peer_uuid(part):
    return TEST_BASE + '%02x' % part


def _peer_reset():
    _Peer.values, _Peer.permissions = {}, {}
    for _role, handle, _part, flags, perms, value in (
            PEER_LAYOUT + EXTRA_SERVICES[0][2] + EXTRA_SERVICES[1][2]):
        at = handle + 1 if flags is not None else handle
        _Peer.values[at] = bytes(value)
        _Peer.permissions[at] = perms


def _peer_device():
    adapter = _State.adapter
    return mockobject.objects.get(_device_path(adapter, LE_ADDRESS)) if adapter else None


def _peer_objects(device):
    '''(path, interface, properties, handle) of the stack's objects for the
    peer's database, as src/gatt-client.c exports them.'''
    out = []
    for start, service_part, rows in _peer_services():
        out += _service_objects(device, start, service_part, rows)
    return out


def _service_objects(device, start, service_part, rows):
    service = '%s/service%04x' % (device.path, start)
    out = [(service, SERVICE_IFACE, {
        'UUID': dbus.String(_peer_uuid(service_part), variant_level=1),
        'Device': dbus.ObjectPath(device.path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
        'Includes': dbus.Array([], signature='o', variant_level=1)}, start)]
    chrc = None
    for _role, handle, part, flags, _perms, _value in rows:
        if flags is not None:
            chrc = '%s/char%04x' % (service, handle)
            # src/gatt-client.c characteristic_properties: MTU exists while
            # the client is connected (characteristic_mtu_exists), and these
            # objects exist only then; WriteAcquired only with
            # write-without-response, NotifyAcquired only with notify
            # (characteristic_write_acquired_exists,
            # characteristic_notify_acquired_exists).
            props = {
                'UUID': dbus.String(_peer_uuid(part), variant_level=1),
                'Service': dbus.ObjectPath(service, variant_level=1),
                'Value': dbus.Array([], signature='y', variant_level=1),
                'Notifying': dbus.Boolean(False, variant_level=1),
                'Flags': dbus.Array(flags, signature='s', variant_level=1),
                'MTU': dbus.UInt16(PEER_MTU, variant_level=1)}
            if 'write-without-response' in flags:
                props['WriteAcquired'] = dbus.Boolean(False, variant_level=1)
            if 'notify' in flags:
                props['NotifyAcquired'] = dbus.Boolean(False, variant_level=1)
            out.append((chrc, CHRC_IFACE, props, handle + 1))
        else:
            out.append(('%s/desc%04x' % (chrc, handle), DESC_IFACE, {
                'UUID': dbus.String(_peer_uuid(part) if part is not None else CCC_UUID,
                                    variant_level=1),
                'Characteristic': dbus.ObjectPath(chrc, variant_level=1),
                'Value': dbus.Array([], signature='y', variant_level=1)}, handle))
    return out


def _att_error(code):
    '''src/gatt-client.c create_gatt_dbus_error: the D-Bus error of an ATT
    error code. 0x05, 0x0f and 0x0c all become NotPermitted "Not paired".'''
    table = {0x02: ('NotPermitted', 'Read not permitted'),
             0x03: ('NotPermitted', 'Write not permitted'),
             0x05: ('NotPermitted', 'Not paired'), 0x0f: ('NotPermitted', 'Not paired'),
             0x0c: ('NotPermitted', 'Not paired'),
             0x07: ('InvalidArguments', 'Invalid offset'),
             0x0d: ('InvalidArguments', 'Invalid Length'),
             0x08: ('NotAuthorized', 'Not Authorized'),
             0x06: ('NotSupported', 'Operation is not supported'),
             0x00: ('Failed', 'Operation failed')}
    name, message = table.get(code, ('Failed', 'Operation failed with ATT error: 0x%02x' % code))
    return _error(name, message)


def _remote_answer(device, handle, write):
    '''The remote's ATT answer to a request on `handle` (0: success). A
    request the remote refuses for authentication makes the stack raise the
    link's security and send it again (src/shared/att.c change_security):
    the device pairs (just works) and the request then succeeds.'''
    if _Peer.fail_next:
        code, _Peer.fail_next = _Peer.fail_next, 0
        return code
    perms = _Peer.permissions.get(handle)
    if perms is None:
        return 0x01
    if not perms & (WRITE if write else READ):
        return 0x03 if write else 0x02
    if perms & AUTHORIZATION:
        return 0x08
    if perms & KEY_SIZE:
        return 0x0c
    if perms & AUTHENTICATED and not device.props[DEVICE_IFACE]['Paired']:
        PairDevice(_State.main, _State.adapter.path.rsplit('/', 1)[1], LE_ADDRESS,
                   bluez5.MOCK_PHONE_CLASS)
    return 0


def _write_procedure(type_option, flags, offset):
    '''src/gatt-client.c characteristic_write_value: the write the stack
    makes of a characteristic ("request", "command", "reliable"), or None
    for NotSupported. An explicit type is obeyed (strcasecmp); without one
    the properties choose. A command cannot carry an offset.'''
    kind = str(type_option).lower() if type_option is not None else None
    if kind == 'reliable' or (kind is None and 'reliable-write' in flags):
        return 'reliable'
    if kind == 'request' or (kind is None and 'write' in flags):
        return 'request'
    if offset or (kind is not None and kind != 'command') or (
            kind is None and 'write-without-response' not in flags):
        return None
    return 'command'


def _acquire(obj, what):
    '''AcquireWrite / AcquireNotify of a peer characteristic (see there).'''
    handle = _object_handle(obj)
    flags = [str(f) for f in obj.props[CHRC_IFACE]['Flags']]
    held = _Peer.write_acquired if what == 'write' else _Peer.notify_acquired
    if not _Peer.connected:
        raise _error('Failed', 'Not connected')
    if handle in held:
        raise _error('NotPermitted', 'Write acquired' if what == 'write' else 'Notify acquired')
    if what == 'notify' and obj.notify_clients:
        raise _error('InProgress', 'In Progress')
    if ('write-without-response' if what == 'write' else 'notify') not in flags:
        raise _error('NotSupported', 'Operation is not supported')
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    held[handle] = ours
    prop = 'WriteAcquired' if what == 'write' else 'NotifyAcquired'
    if what == 'notify':
        _Peer.log.append('write_req 0x%04x len=2' % (handle + 1))
        _Peer.values[handle + 1] = b'\x01\x00'

    def readable(_fd, condition):
        data = b''
        if condition & GLib.IO_IN:
            try:
                data = ours.recv(PEER_MTU)
            except OSError:
                data = b''
        if data and what == 'write':
            # sock_read: each packet is a write command.
            _Peer.log.append('write_cmd 0x%04x len=%d' % (handle, len(data)))
            _Peer.values[handle] = data
            return True
        if data:
            return True
        # sock_hup: the client let go.
        if held.get(handle) is ours:
            del held[handle]
            if what == 'notify':
                _Peer.values[handle + 1] = b'\x00\x00'
            if obj.path in mockobject.objects:
                obj.props[CHRC_IFACE][prop] = dbus.Boolean(False, variant_level=1)
                _emit_changed(obj, CHRC_IFACE, {prop: obj.props[CHRC_IFACE][prop]})
        ours.close()
        return False

    GLib.io_add_watch(ours.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, readable)
    obj.props[CHRC_IFACE][prop] = dbus.Boolean(True, variant_level=1)
    _emit_changed(obj, CHRC_IFACE, {prop: obj.props[CHRC_IFACE][prop]})
    fd = dbus.types.UnixFd(theirs.fileno())
    theirs.close()
    return fd, dbus.UInt16(PEER_MTU)


def _answer(fn):
    '''Runs the remote's answer now, or later when answers are held.'''
    if _Peer.hold:
        _Peer.held.append(fn)
    else:
        fn()


def _object_handle(obj):
    return int(obj.path.rsplit('/', 1)[1][4:], 16) + (1 if CHRC_IFACE in obj.props else 0)


class _Gatt:
    '''GattCharacteristic1 and GattDescriptor1 methods of the peer's objects.'''

    @dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='ay',
                         async_callbacks=('reply', 'error'))
    def ReadValue(self, options, reply=None, error=None):
        # src/gatt-client.c characteristic_read_value / descriptor_read_value:
        # Failed "Not connected" without a client; one read in flight per
        # attribute, shared by all the stack's clients: a read at the same
        # offset joins it and gets its answer, one at another offset is
        # InProgress. A read (read blobs past MTU - 1 bytes,
        # bt_gatt_client_read_long_value) from "offset"; the value read is
        # stored and its Value changes (chrc_read_cb, desc_read_cb): a
        # characteristic's signal is flushed before the reply
        # (write_characteristic_cb, G_DBUS_PROPERTY_CHANGED_FLAG_FLUSH), a
        # descriptor's goes out after it (write_descriptor_cb, the batched
        # property signal).
        handle = _object_handle(self)
        offset = int(options.get('offset', 0))
        device = _peer_device()
        if not _Peer.connected:
            error(_error('Failed', 'Not connected'))
            return
        pending = _Peer.reads.get(handle)
        if pending is not None:
            if pending[0] != offset:
                error(_error('InProgress', 'In Progress'))
            else:
                pending[1].append((reply, error))
            return
        waiting = [(reply, error)]
        _Peer.reads[handle] = (offset, waiting)
        _Peer.log.append('read 0x%04x' % handle)
        iface = CHRC_IFACE if CHRC_IFACE in self.props else DESC_IFACE

        def finish():
            _Peer.reads.pop(handle, None)
            if not _Peer.connected:
                for _reply, fail in waiting:
                    fail(_att_error(0))
                return
            code = _remote_answer(device, handle, False)
            if code:
                for _reply, fail in waiting:
                    fail(_att_error(code))
                return
            value = _Peer.values.get(handle, b'')[offset:]
            for at in range(PEER_MTU - 1, len(value), PEER_MTU - 1):
                _Peer.log.append('read_blob 0x%04x offset=%d' % (handle, offset + at))
            self.props[iface]['Value'] = dbus.Array(value, signature='y', variant_level=1)
            if iface == CHRC_IFACE:
                _emit_changed(self, CHRC_IFACE, {'Value': self.props[iface]['Value']})
            for answer, _fail in waiting:
                answer(dbus.Array(value, signature='y'))
            if iface == DESC_IFACE:
                _later(0, _emit_changed, self, DESC_IFACE, {'Value': self.props[iface]['Value']})
        _answer(finish)

    @dbus.service.method(CHRC_IFACE, in_signature='aya{sv}', out_signature='',
                         async_callbacks=('reply', 'error'))
    def WriteValue(self, value, options, reply=None, error=None):
        # src/gatt-client.c characteristic_write_value: Failed "Not
        # connected" without a client, NotPermitted "Write acquired" while a
        # client holds AcquireWrite's socket, InProgress while a write of
        # the characteristic is in flight (one per attribute, shared by all
        # the stack's clients). With a "type" option the stack does what it
        # names, whatever the characteristic's properties ("request": a
        # write request, "command": a write command, "reliable": a reliable
        # long write), so the remote answers with its own code; without one
        # it picks from the properties (reliable-write, then write, then
        # write-without-response), and answers NotSupported when none
        # applies (an unknown type too). A request longer than MTU - 3, or
        # at an offset, is a long write (bt_gatt_client_write_long_value:
        # prepared writes and an execute, cancelled after a failed part).
        # descriptor_write_value: Failed "Not connected", InProgress, and
        # NotPermitted "Write not permitted" for a configuration descriptor
        # (0x2902: subscriptions go through StartNotify and StopNotify);
        # otherwise always a write request.
        handle = _object_handle(self)
        value = bytes(value)
        offset = int(options.get('offset', 0))
        is_chrc = CHRC_IFACE in self.props
        if not _Peer.connected:
            error(_error('Failed', 'Not connected'))
            return
        if is_chrc and handle in _Peer.write_acquired:
            error(_error('NotPermitted', 'Write acquired'))
            return
        if handle in _Peer.writes:
            error(_error('InProgress', 'In Progress'))
            return
        kind = 'request'
        if is_chrc:
            flags = [str(f) for f in self.props[CHRC_IFACE]['Flags']]
            kind = _write_procedure(options.get('type'), flags, offset)
            if kind is None:
                error(_error('NotSupported', 'Operation is not supported'))
                return
        elif str(self.props[DESC_IFACE]['UUID']).lower() == CCC_UUID:
            error(_error('NotPermitted', 'Write not permitted'))
            return
        device = _peer_device()
        if kind == 'command':
            # A command has no answer: the reply comes once it is sent.
            _Peer.log.append('write_cmd 0x%04x len=%d' % (handle, len(value)))
            if not _remote_answer(device, handle, True):
                _Peer.values[handle] = value
            reply()
            return
        long_write = kind == 'reliable' or len(value) + offset > PEER_MTU - 3 or offset > 0
        if long_write:
            for at in range(0, len(value), PEER_MTU - 5):
                part = value[at:at + PEER_MTU - 5]
                _Peer.log.append('prepare 0x%04x offset=%d len=%d' % (handle, offset + at, len(part)))
        else:
            _Peer.log.append('write_req 0x%04x len=%d' % (handle, len(value)))
        _Peer.writes.add(handle)

        def finish():
            _Peer.writes.discard(handle)
            if not _Peer.connected:
                error(_att_error(0))
                return
            code = _remote_answer(device, handle, True)
            if long_write:
                _Peer.log.append('execute %d' % (0 if code else 1))
            if code:
                error(_att_error(code))
                return
            old = _Peer.values.get(handle, b'')
            _Peer.values[handle] = old[:offset] + value if long_write else value
            reply()
        _answer(finish)

    @dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='hq')
    def AcquireWrite(self, _options):
        # src/gatt-client.c characteristic_acquire_write: Failed "Not
        # connected", NotPermitted "Write acquired" while one is held,
        # NotSupported without write-without-response; otherwise a socket
        # pair (create_sock): the client's end and the link's MTU, and
        # WriteAcquired true. What the client sends on it goes out as write
        # commands (sock_read); its hang-up releases it (sock_hup).
        return _acquire(self, 'write')

    @dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='hq')
    def AcquireNotify(self, _options):
        # src/gatt-client.c characteristic_acquire_notify: Failed "Not
        # connected", NotPermitted "Notify acquired" while one is held,
        # InProgress while any client notifies by StartNotify, NotSupported
        # without notify; otherwise the configuration descriptor is
        # written, a socket pair's client end and the MTU come back
        # (create_sock), and NotifyAcquired is true. Notifications go to
        # the socket (notify_io_cb) instead of Value.
        return _acquire(self, 'notify')

    @dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def StartNotify(self, sender=None, reply=None, error=None):
        # src/gatt-client.c characteristic_start_notify: NotPermitted
        # "Notify acquired" while AcquireNotify's socket is held,
        # NotSupported without notify or indicate; a client already notifying is
        # answered at once; otherwise the configuration descriptor is
        # written (0x0001 with notify, else 0x0002: src/shared/gatt-client.c
        # register_notify), then Notifying changes and the reply goes out.
        flags = [str(f) for f in self.props[CHRC_IFACE]['Flags']]
        if _object_handle(self) in _Peer.notify_acquired:
            error(_error('NotPermitted', 'Notify acquired'))
            return
        if 'notify' not in flags and 'indicate' not in flags:
            error(_error('NotSupported', 'Operation is not supported'))
            return
        if sender in self.notify_clients:
            reply()
            return
        handle = _object_handle(self)
        self.notify_clients.add(sender)
        if len(self.notify_clients) > 1:
            reply()
            return
        ccc = handle + 1
        _Peer.log.append('write_req 0x%04x len=2' % ccc)
        _Peer.values[ccc] = b'\x01\x00' if 'notify' in flags else b'\x02\x00'
        self.props[CHRC_IFACE]['Notifying'] = dbus.Boolean(True, variant_level=1)
        _emit_changed(self, CHRC_IFACE, {'Notifying': self.props[CHRC_IFACE]['Notifying']})
        reply()

    @dbus.service.method(CHRC_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def StopNotify(self, sender=None):
        # src/gatt-client.c characteristic_stop_notify: Failed "No notify
        # session started" for a client that is not notifying; the last one
        # clears the configuration descriptor.
        if sender not in self.notify_clients:
            raise _error('Failed', 'No notify session started')
        self.notify_clients.discard(sender)
        if self.notify_clients:
            return
        ccc = _object_handle(self) + 1
        _Peer.log.append('write_req 0x%04x len=2' % ccc)
        _Peer.values[ccc] = b'\x00\x00'
        self.props[CHRC_IFACE]['Notifying'] = dbus.Boolean(False, variant_level=1)
        _emit_changed(self, CHRC_IFACE, {'Notifying': self.props[CHRC_IFACE]['Notifying']})


def _export_objects(objects):
    '''Exports the objects, each announced with InterfacesAdded (the
    stack's object manager; dbusmock's AddObject sends none).'''
    for path, iface, props, _handle in objects:
        _State.main.AddObject(path, iface, props, [])
        mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(path), {iface: props}])
        obj = mockobject.objects[path]
        obj.notify_clients = set()
        if iface == CHRC_IFACE:
            for name in ('ReadValue', 'WriteValue', 'StartNotify', 'StopNotify', 'AcquireWrite',
                         'AcquireNotify'):
                _install(obj, CHRC_IFACE, name, getattr(_Gatt, name))
        else:
            # Descriptors share the read and write code, on their interface.
            for name, method in (('ReadValue', _Gatt.ReadValue), ('WriteValue', _Gatt.WriteValue)):
                obj.methods.setdefault(DESC_IFACE, {})[name] = (
                    method._dbus_in_signature, method._dbus_out_signature, '', method)


def _unexport_objects(objects):
    '''Withdraws the objects, last first, each with InterfacesRemoved.'''
    for path, iface, _props, _handle in reversed(objects):
        if path in mockobject.objects:
            _State.main.RemoveObject(path)
            mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
                dbus.ObjectPath(path), dbus.Array([iface], signature='s')])


def _export_peer(device):
    '''src/gatt-client.c btd_gatt_client_ready: the discovered database
    exported, then ServicesResolved (src/device.c device_svc_resolved).'''
    _export_objects(_peer_objects(device))
    device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
    _emit_changed(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def _peer_disconnect(device):
    '''The link to the peer ends (src/device.c device_remove_connection):
    requests in flight fail (create_gatt_dbus_error with no ATT error:
    Failed "Operation failed"), Connected and ServicesResolved go false, and
    the database of a device that is not bonded is dropped with its objects
    (btd_gatt_client_disconnected, gatt_db cleared).'''
    if not _Peer.connected:
        return 0
    _Peer.connected = False
    held, _Peer.held, _Peer.hold = _Peer.held, [], False
    for fn in held:
        fn()
    # The client's sockets close with the link (src/gatt-client.c
    # btd_gatt_client_disconnected destroys the ios).
    for table in (_Peer.write_acquired, _Peer.notify_acquired):
        for sock in table.values():
            sock.close()
        table.clear()
    props = device.props[DEVICE_IFACE]
    props['Connected'] = dbus.Boolean(False, variant_level=1)
    props['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    _emit_changed(device, DEVICE_IFACE, {'ServicesResolved': props['ServicesResolved'],
                                         'Connected': props['Connected']})
    _unexport_objects(_peer_objects(device))
    for handle in list(_Peer.values):
        if handle in (0x0020, 0x0023):
            _Peer.values[handle] = b'\x00\x00'
    return 1


class _PeerDevice:
    '''Device1.Connect and Disconnect of the GATT peer.'''

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='',
                         async_callbacks=('reply', 'error'))
    def Connect(self, reply=None, error=None):
        # src/device.c dev_connect, for a low-energy device: success at once
        # when the link is up (le_state.connected); otherwise
        # device_connect_le, whose error is Failed strerror(-err): a second
        # attempt while one is under way (dev->att_io) is -EALREADY,
        # "Operation already in progress", and a controller that is off
        # has no route, so bt_io_connect fails and it is -EIO,
        # "Input/output error" (dev_connect makes no power check on this
        # path). The reply when the link is up (Connected, att_connect_cb),
        # the services resolved after.
        adapter = _State.adapter
        if _Peer.connected:
            reply()
            return
        if not _powered(adapter):
            error(_error('Failed', 'Input/output error'))
            return
        if _Peer.connecting:
            error(_error('Failed', 'Operation already in progress'))
            return
        _peer_connect(self, reply, error)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
    def Disconnect(self):
        # src/device.c dev_disconnect -> device_request_disconnect: success
        # when not connected; an attempt under way is cancelled (its
        # Connect fails, Failed "br-connection-canceled"); a connected link
        # is dropped. (The stack drops it DISCONNECT_TIMER, 2 s, later,
        # once its profiles are disconnected; the mock at once.)
        if _Peer.connecting:
            _Peer.connecting = False
            cancelled, _Peer.attempt = _Peer.attempt, None
            if cancelled is not None:
                cancelled(_error('Failed', 'br-connection-canceled'))
            return
        if not _Peer.connected:
            return
        _peer_disconnect(self)


def _peer_connect(device, reply, error):
    '''device_connect_le, then att_connect_cb: the link comes up
    gatt_connect_ms later (Connected, the reply), the services resolve
    after.'''
    adapter = _State.adapter
    _Peer.connecting = True
    _Peer.attempt = error

    def up():
        if _Peer.attempt is not error:
            return  # cancelled by Disconnect
        _Peer.attempt = None
        _Peer.connecting = False
        if not _powered(adapter):
            error(_error('Failed', 'le-connection-abort-by-local'))
            return
        _Peer.connected = True
        device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True, variant_level=1)
        _emit_changed(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
        reply()
        _later(20, lambda: _Peer.connected and _export_peer(device))
    _later(int(_param('gatt_connect_ms', 30)), up)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='')
def PeerConnectByOther(_self):
    '''Test helper: another client of the stack calls Device1.Connect on the
    peer (dev_connect): the link comes up as for the bridge's own attempt,
    and a Connect meanwhile is the second attempt.'''
    device = _peer_device_ready()
    if not _Peer.connected and not _Peer.connecting:
        _peer_connect(device, lambda: None, lambda _e: None)


def _peer_device_ready():
    '''The peer as a device the stack knows (added by the test if not yet
    discovered), with its GATT methods.'''
    adapter = _State.adapter
    path = _device_path(adapter, LE_ADDRESS)
    if path not in mockobject.objects:
        _add_device(adapter, LE_ADDRESS, 'mock-le-peripheral')
    device = mockobject.objects[path]
    if not getattr(device, 'gatt_peer', False):
        device.gatt_peer = True
        device.props[DEVICE_IFACE]['AddressType'] = dbus.String('random', variant_level=1)
        _install(device, DEVICE_IFACE, 'Connect', _PeerDevice.Connect)
        _install(device, DEVICE_IFACE, 'Disconnect', _PeerDevice.Disconnect)
    return device


# The tests' control of the peer, on the main object (org.bluez.Mock).
# Results as the peer control table has them: counts, or a negative errno
# (-107 ENOTCONN without a link, -22 EINVAL for an unknown handle).
ENOTCONN, EINVAL = -107, -22


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='s')
def PeerAddress(_self):
    '''The peer's address; the stack then knows the device.'''
    _peer_device_ready()
    return LE_ADDRESS


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='a(syqqqy)')
def PeerDatabase(_self):
    '''The peer's database as (uuid, kind, handle, start, end, properties),
    kinds as the HAL lists them: 0 primary service, 3 characteristic (its
    value handle), 4 descriptor.'''
    out = []
    for start, service_part, rows in _peer_services():
        last = max(h + 1 if f is not None else h for _r, h, _p, f, _m, _v in rows)
        out.append((_peer_uuid(service_part), 0, start, start, last, 0))
        for _role, handle, part, flags, _perms, _value in rows:
            uuid = _peer_uuid(part) if part is not None else CCC_UUID
            if flags is not None:
                props = sum(FLAG_BITS[f] for f in flags if f in FLAG_BITS)
                out.append((uuid, 3, handle + 1, handle + 1, handle + 1, props))
            else:
                out.append((uuid, 4, handle, handle, handle, 0))
    return dbus.Array(out, signature='(syqqqy)')


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='u', out_signature='q')
def PeerFind(_self, role):
    '''The handle playing `role` (bt_peer_role_t), 0 when none does.'''
    for start, _part, rows in _peer_services():
        if role == 14 and rows is not PEER_LAYOUT:
            return start
        for r, handle, _part, flags, _perms, _value in rows:
            if r == role and r:
                return handle + 1 if flags is not None else handle
    return 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def PeerChangeDatabase(_self):
    '''The peer replaces its second service and indicates Service Changed;
    the stack drops the objects of the range and exports what it
    discovers there again (src/gatt-client.c service_changed,
    btd_gatt_client_service_removed / service_added: export_service).'''
    device = _peer_device()
    old = _peer_services()[1]
    _Peer.changed = not _Peer.changed
    new = _peer_services()[1]
    if device is None or not _Peer.connected:
        return 0
    _Peer.log.append('indicate service_changed 0x%04x' % old[0])
    _unexport_objects(_service_objects(device, *old))
    _export_objects(_service_objects(device, *new))
    return 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='qayb', out_signature='i')
def PeerNotify(_self, handle, value, indicate):
    '''The peer sends `value` on `handle` where its configuration asks for
    it; the stack's Value changes (src/gatt-client.c notify_cb,
    write_characteristic_cb) and an indication is confirmed by the stack
    (src/shared/gatt-client.c notify_cb). Returns the links it went on.'''
    device = _peer_device()
    if device is None or not _Peer.connected:
        return ENOTCONN
    ccc = _Peer.values.get(int(handle) + 1, b'\x00\x00')
    if not ccc[0] & (0x02 if indicate else 0x01):
        return 0
    path = '%s/service%04x/char%04x' % (device.path, PEER_SERVICE, int(handle) - 1)
    obj = mockobject.objects.get(path)
    if obj is None:
        return 0
    sock = _Peer.notify_acquired.get(int(handle))
    if sock is not None and not indicate:
        # src/gatt-client.c notify_io_cb: to the acquired socket, not Value.
        sock.send(bytes(value))
        return 1
    obj.props[CHRC_IFACE]['Value'] = dbus.Array(bytes(value), signature='y', variant_level=1)
    _emit_changed(obj, CHRC_IFACE, {'Value': obj.props[CHRC_IFACE]['Value']})
    if indicate:
        _Peer.log.append('confirm 0x%04x' % int(handle))
        _Peer.confirmations += 1
    return 1


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def PeerDropLink(_self):
    '''The link drops as if out of range; returns the links it carried.'''
    device = _peer_device()
    if device is None or not _Peer.connected:
        return ENOTCONN
    return _peer_disconnect(device)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='y', out_signature='')
def PeerFailNext(_self, att_error):
    _Peer.fail_next = int(att_error)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='b', out_signature='')
def PeerHold(_self, hold):
    _Peer.hold = bool(hold)
    if not hold:
        held, _Peer.held = _Peer.held, []
        for fn in held:
            fn()


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='q', out_signature='i')
def PeerCccd(_self, handle):
    if not _Peer.connected:
        return ENOTCONN
    ccc = _Peer.values.get(int(handle) + 1)
    return ccc[0] | ccc[1] << 8 if ccc and int(handle) + 1 in (0x0020, 0x0023) else 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='s')
def PeerReceived(_self):
    return ''.join(line + '\n' for line in _Peer.log)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def PeerConfirmations(_self):
    return _Peer.confirmations


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='q', out_signature='ay')
def PeerValue(_self, handle):
    if int(handle) not in _Peer.values:
        raise _error('InvalidArguments', 'no value at handle 0x%04x' % int(handle))
    return dbus.Array(_Peer.values[int(handle)], signature='y')


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def PeerMtu(_self):
    return 247


# --- A remote central reading and writing the applications' attributes ----
#
# src/gatt-database.c chrc_read_cb / desc_read_cb (send_read) and
# chrc_write_cb / desc_write_cb (send_write): a remote's request becomes a
# ReadValue or WriteValue call on the application's object, with the
# options append_options gives: "device", "offset" only when not 0, "link",
# "prepare-authorize" only when set, and "mtu"; never a "type". A write to
# a characteristic with write-without-response is sent with no reply
# handler (chrc_write_cb: queue NULL; write_setup_cb answers the remote at
# once), whether the remote sent a request or a command; other writes wait
# for the application's answer. dbus_error_to_att_ecode turns the
# application's error into the ATT error the remote receives.

def _att_ecode(name, message, perm_err):
    '''src/gatt-database.c dbus_error_to_att_ecode: Failed carries the code
    of a message that is a bare number from 0x80 to 0x9f (strtol, base 0),
    0x80 for any other text and 0x0e for a number outside that range;
    NotPermitted is the request's own refusal (0x02 for a read, 0x03 for a
    write); an error it does not know is 0x0e.'''
    if name == 'org.bluez.Error.Failed':
        try:
            code = int(str(message), 0)
        except ValueError:
            return 0x80
        return code if 0x80 <= code <= 0x9f else 0x0e
    return {'org.bluez.Error.NotSupported': 0x06, 'org.bluez.Error.NotAuthorized': 0x08,
            'org.bluez.Error.InvalidValueLength': 0x0d, 'org.bluez.Error.InvalidOffset': 0x07,
            'org.bluez.Error.InProgress': 0xfe,
            'org.bluez.Error.NotPermitted': perm_err}.get(name, 0x0e)


def _application_owner(path):
    for sender, root in _State.adapter.applications:
        if path.startswith(root.rstrip('/') + '/'):
            return sender
    return None


def _central_options(device, offset, prepare_authorize=False):
    '''src/gatt-database.c append_options, for the peer on LE.'''
    options = {'device': dbus.ObjectPath(device.path)}
    if offset:
        options['offset'] = dbus.UInt16(offset)
    options['link'] = dbus.String('LE')
    if prepare_authorize:
        options['prepare-authorize'] = dbus.Boolean(True)
    options['mtu'] = dbus.UInt16(PEER_MTU)
    return options


def _central_call(path, member, args, signature, perm_err, reply, error, wait=True):
    sender = _application_owner(str(path))
    if sender is None:
        error(_error('DoesNotExist', 'no registered application holds ' + str(path)))
        return
    iface = DESC_IFACE if str(path).rsplit('/', 1)[1].startswith('desc') else CHRC_IFACE
    if not wait:
        # No reply handler: the remote has its answer already.
        msg = dbus.lowlevel.MethodCallMessage(sender, str(path), iface, member)
        msg.append(signature=signature, *args)
        msg.set_no_reply(True)
        _State.main.connection.send_message(msg)
        reply(dbus.Byte(0), dbus.Array([], signature='y'))
        return

    def failed(e):
        reply(dbus.Byte(_att_ecode(e.get_dbus_name(), e.get_dbus_message(), perm_err)),
              dbus.Array([], signature='y'))

    def done(*value):
        reply(dbus.Byte(0), dbus.Array(value[0] if value else [], signature='y'))

    _State.main.connection.call_async(sender, path, iface, member, signature, args, done, failed,
                                      timeout=30)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='oq', out_signature='yay',
                     async_callbacks=('reply', 'error'))
def CentralRead(_self, path, offset, reply=None, error=None):
    '''The peer, as a central, reads the application's attribute at `path`;
    returns the ATT error it received (0) and the value.'''
    device = _peer_device_ready()
    _central_call(path, 'ReadValue', (_central_options(device, int(offset)),), 'a{sv}', 0x02,
                  reply, error)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='oays', out_signature='yay',
                     async_callbacks=('reply', 'error'))
def CentralWrite(_self, path, value, kind, reply=None, error=None):
    '''The peer writes the application's attribute at `path` with a write
    request ("request") or command ("command"); returns the ATT error it
    received (0 for a command, which gets no answer, and for any write the
    stack answered itself).'''
    device = _peer_device_ready()
    is_desc = str(path).rsplit('/', 1)[1].startswith('desc')
    wait = is_desc or 'write-without-response' not in _application_flags(path)
    args = (dbus.Array(value, signature='y'), _central_options(device, 0))
    if str(kind) == 'command' and wait:
        # The stack waits for the application, but a command's answer
        # reaches nobody.
        _central_call(path, 'WriteValue', args, 'aya{sv}', 0x03,
                      lambda *_a: reply(dbus.Byte(0), dbus.Array([], signature='y')), error)
        return
    _central_call(path, 'WriteValue', args, 'aya{sv}', 0x03, reply, error, wait=wait)


_central_values = []  # values the peer received from applications, oldest first


def _application_flags(path):
    for (_sender, _root), services in _State.adapter.applications.items():
        for service in services.values():
            chrc = service['characteristics'].get(str(path))
            if chrc is not None:
                return chrc['flags']
    return []


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='o', out_signature='',
                     async_callbacks=('reply', 'error'))
def CentralSubscribe(_self, path, reply=None, error=None):
    '''The peer enables the configuration descriptor of the application's
    characteristic at `path`: the stack calls StartNotify on it and from
    then on sends its Value changes to the peer, as indications when the
    characteristic indicates, each confirmed by the peer and reported to
    the application with Confirm (src/gatt-database.c ccc_write_cb,
    send_notification_to_devices, conf_cb).'''
    sender = _application_owner(str(path))
    if sender is None:
        error(_error('DoesNotExist', 'no registered application holds ' + str(path)))
        return
    indicate = 'indicate' in _application_flags(path) and 'notify' not in _application_flags(path)

    def changed(iface, props, _invalidated):
        if iface != CHRC_IFACE or 'Value' not in props:
            return
        _central_values.append(bytes(props['Value']))
        if indicate:
            _State.main.connection.call_async(sender, path, CHRC_IFACE, 'Confirm', '', (),
                                              None, None, timeout=10)

    _State.main.connection.add_signal_receiver(changed, signal_name='PropertiesChanged',
                                               dbus_interface=dbus.PROPERTIES_IFACE,
                                               bus_name=sender, path=str(path))
    _State.main.connection.call_async(sender, path, CHRC_IFACE, 'StartNotify', '', (),
                                      lambda *a: reply(), error, timeout=10)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='aay')
def CentralReceived(_self):
    '''What the peer received from applications' characteristics.'''
    return dbus.Array([dbus.Array(v, signature='y') for v in _central_values], signature='ay')


# The remote central of the remote device control table (bluez/
# remote_control.cc): the peer as a GATT client of the applications the
# stack serves. The stack's side of each request is src/gatt-database.c's
# (chrc_read_cb, chrc_write_cb, desc_read_cb, desc_write_cb, ccc_write_cb,
# send_notification_to_devices, conf_cb) over src/shared/gatt-server.c's
# checks; what the central got back is one line of its log each (the
# table's central_log). The central addresses an attribute by the handle the
# bridge gave it, read from the last part of the object path it is exported
# at (bluez/gatt.cc: service<handle>, char<handle>, desc<handle>); over the
# air it would be the stack's own handle for the same attribute.
CCC_UUID = '00002902-0000-1000-8000-00805f9b34fb'
ENOENT = -2
# src/shared/att.c ATT_TIMEOUT_INTERVAL: the remote's bearer gives up on a
# request unanswered this long and the link ends. The parameter
# central_att_timeout_ms shortens the remote's wait for a quicker bench (the
# timer is the remote's, not the stack's or the bridge's).
ATT_TIMEOUT_MS = 30000
# src/main.c btd_opts.gatt.mtu default (BT_ATT_MAX_LE_MTU): the stack's side
# of an MTU exchange (src/shared/gatt-server.c exchange_mtu_cb takes the
# smaller of the two, at least 23).
STACK_SERVER_MTU = 517


class _Central:
    connected = False
    log = []
    busy = False
    generation = 0  # a reply from before the last disconnection is stale
    mtu = 23
    prepared = []   # (path, offset, value) queued by the stack
    waiting = []    # requests sent after the outstanding one, oldest first
    ccc = {}        # characteristic path -> the central's configuration
    watched = set()  # (owner, characteristic path) whose Value changes reach it


def _central_log(line):
    _Central.log.append(line)


def _hex(value):
    return ''.join('%02x' % int(b) for b in value)


def _central_resolve(handle):
    '''(path, kind, characteristic) of the application attribute the bridge
    exported with `handle`; None when no registered application has it.'''
    for (_sender, _root), services in _State.adapter.applications.items():
        for spath, service in services.items():
            if spath.rsplit('/', 1)[1] == 'service%d' % handle:
                return spath, 'service', None
            for cpath, chrc in service['characteristics'].items():
                if cpath.rsplit('/', 1)[1] == 'char%d' % handle:
                    return cpath, 'characteristic', chrc
                for dpath, uuid in chrc['descriptors'].items():
                    if dpath.rsplit('/', 1)[1] == 'desc%d' % handle:
                        return dpath, ('ccc' if uuid.lower() == CCC_UUID else 'descriptor'), \
                            (cpath, chrc)
    return None


# src/gatt-database.c parse_chrc_flags: the flags that give a value the
# read or write permission, and those that add a security need to it.
_READ_FLAGS = {'read', 'encrypt-read', 'encrypt-authenticated-read', 'secure-read'}
_WRITE_FLAGS = {'write', 'write-without-response', 'authenticated-signed-writes',
                'reliable-write', 'encrypt-write', 'encrypt-authenticated-write', 'secure-write'}


def _central_refusal(kind, owner, write):
    '''The ATT error src/shared/gatt-server.c check_permissions answers for
    the central's unencrypted link (BT_ATT_SECURITY_LOW), 0 when the request
    may go on. Descriptors: the mock keeps no flags of theirs, so they pass.'''
    if kind == 'service':
        return 0x03 if write else 0x02
    if kind != 'characteristic':
        return 0
    flags = set(owner['flags'])
    if not flags & (_WRITE_FLAGS if write else _READ_FLAGS):
        return 0x03 if write else 0x02
    side = 'write' if write else 'read'
    # BT_ATT_PERM_*_SECURE and *_AUTHEN need a higher level than LOW
    # (BT_ATT_ERROR_AUTHENTICATION), *_ENCRYPT one above LOW
    # (BT_ATT_ERROR_INSUFFICIENT_ENCRYPTION), checked in that order.
    if {'secure-' + side, 'encrypt-authenticated-' + side} & flags:
        return 0x05
    if 'encrypt-' + side in flags:
        return 0x0f
    return 0


def _central_options_now(offset, prepare_authorize=False):
    options = _central_options(_peer_device_ready(), offset, prepare_authorize)
    # src/gatt-database.c append_options: the bearer's MTU.
    options['mtu'] = dbus.UInt16(_Central.mtu)
    return options


def _central_end(why):
    '''The central's connection ends: requests in flight are dropped.'''
    _Central.connected = False
    _Central.busy = False
    _Central.generation += 1
    _Central.prepared = []
    _Central.waiting = []
    _Central.mtu = 23
    _Central.ccc = {}
    _central_log('disconnected' + (' (' + why + ')' if why else ''))
    device = _peer_device()
    if device is not None and not _Peer.connected:
        _set_connected(device, False)


def _central_await(handle, member, path, iface, signature, args, perm_err, done):
    '''Sends an application call the stack waits for (a pending_op of
    src/gatt-database.c); the central waits for its answer at most the ATT
    timeout.'''
    sender = _application_owner(path)
    generation = _Central.generation
    _Central.busy = True

    def timed_out():
        if _Central.generation == generation and _Central.busy:
            _central_end('ATT timeout')

    GLib.timeout_add(int(_param('central_att_timeout_ms', ATT_TIMEOUT_MS)),
                     lambda: timed_out() and False)

    def answered(*value):
        if _Central.generation != generation:
            return
        _Central.busy = False
        done(0, value[0] if value else [])
        _central_next()

    def failed(e):
        if _Central.generation != generation:
            return
        _Central.busy = False
        # src/gatt-database.c read_reply_cb / write_reply_cb:
        # dbus_error_to_att_ecode.
        done(_att_ecode(e.get_dbus_name(), e.get_dbus_message(), perm_err), [])
        _central_next()

    # The stack's own call outlives the central's wait.
    _State.main.connection.call_async(sender, path, iface, member, signature, args, answered,
                                      failed, timeout=ATT_TIMEOUT_MS / 1000 + 5)


def _central_next():
    '''The next waiting request goes once the outstanding one is answered.'''
    while _Central.waiting and not _Central.busy and _Central.connected:
        _Central.waiting.pop(0)()


def _central_watch(cpath, handle):
    '''src/gatt-database.c property_changed_cb → send_notification_to_devices:
    a Value change of the characteristic goes to the central as its
    configuration asks, an indication (value 2) or a notification (1); an
    indication's confirmation reaches the application as Confirm (conf_cb).'''
    sender = _application_owner(cpath)
    if (sender, cpath) in _Central.watched:
        return
    _Central.watched.add((sender, cpath))

    def changed(iface, props, _invalidated):
        if (iface != CHRC_IFACE or 'Value' not in props or not _Central.connected or
                _application_owner(cpath) != sender):
            return
        config = _Central.ccc.get(cpath, 0)
        if not config & 0x0003:
            return
        value = bytes(props['Value'])[:_Central.mtu - 3]
        kind = 'indication' if config & 0x0002 else 'notification'
        _central_log('%s 0x%04x len=%d value=%s' % (kind, handle, len(value), _hex(value)))
        if kind == 'indication':
            _central_log('confirm 0x%04x' % handle)
            _State.main.connection.call_async(sender, cpath, CHRC_IFACE, 'Confirm', '', (),
                                              None, None, timeout=10)

    _State.main.connection.add_signal_receiver(changed, signal_name='PropertiesChanged',
                                               dbus_interface=dbus.PROPERTIES_IFACE,
                                               bus_name=sender, path=cpath)


def _central_read(handle, offset):
    found = _central_resolve(handle)
    if found is None:
        # src/shared/gatt-server.c read_cb: no attribute at the handle.
        _central_log('error 0x%04x 0x01' % handle)
        return 0
    path, kind, owner = found
    if kind == 'ccc':
        # The stack serves the configuration itself (gatt_ccc_read_cb).
        value = bytes([_Central.ccc.get(owner[0], 0), 0])[offset:]
        _central_log('read_rsp 0x%04x len=%d value=%s' % (handle, len(value), _hex(value)))
        return 0
    refused = _central_refusal(kind, owner, False)
    if refused:
        # src/shared/gatt-server.c read_cb: check_permissions.
        _central_log('error 0x%04x 0x%02x' % (handle, refused))
        return 0
    iface = CHRC_IFACE if kind == 'characteristic' else DESC_IFACE

    def done(code, value):
        if code:
            _central_log('error 0x%04x 0x%02x' % (handle, code))
            return
        value = bytes(value)[:_Central.mtu - 1]
        _central_log('read_rsp 0x%04x len=%d value=%s' % (handle, len(value), _hex(value)))

    _central_await(handle, 'ReadValue', path, iface, 'a{sv}', (_central_options_now(offset),),
                   0x02, done)
    return 0


def _central_write(handle, offset, value, op):
    '''op: "write" (a request), "command", or "execute" (a queued prepared
    write the stack now commits; its answer is the Execute Write's).'''
    found = _central_resolve(handle)
    if found is None:
        if op == 'write':
            _central_log('error 0x%04x 0x01' % handle)
        return 0
    path, kind, owner = found
    if kind == 'ccc':
        # src/gatt-database.c ccc_write_cb: StartNotify on the first
        # enabling write, StopNotify when it is written 0; the stack answers.
        cpath, chrc = owner
        config = value[0] if value else 0
        was = _Central.ccc.get(cpath, 0)
        _Central.ccc[cpath] = config
        if config and not was:
            _central_watch(cpath, int(cpath.rsplit('char', 1)[1]))
            _State.main.connection.call_async(_application_owner(cpath), cpath, CHRC_IFACE,
                                              'StartNotify', '', (), None, None, timeout=10)
        elif was and not config:
            _State.main.connection.call_async(_application_owner(cpath), cpath, CHRC_IFACE,
                                              'StopNotify', '', (), None, None, timeout=10)
        if op == 'write':
            _central_log('write_rsp 0x%04x' % handle)
        return 0
    flags = owner['flags'] if kind == 'characteristic' else ['write']
    refused = _central_refusal(kind, owner, True)
    if refused:
        # src/shared/gatt-server.c write_cb: check_permissions; a command
        # gets no answer either way.
        if op == 'write':
            _central_log('error 0x%04x 0x%02x' % (handle, refused))
        return 0
    iface = CHRC_IFACE if kind == 'characteristic' else DESC_IFACE
    args = (dbus.Array(value, signature='y'), _central_options_now(offset))
    if kind == 'characteristic' and 'write-without-response' in flags:
        # src/gatt-database.c chrc_write_cb: no pending_writes queue, so the
        # write goes with no reply handler and the stack answers at once.
        msg = dbus.lowlevel.MethodCallMessage(_application_owner(path), path, iface,
                                              'WriteValue')
        msg.append(signature='aya{sv}', *args)
        msg.set_no_reply(True)
        _State.main.connection.send_message(msg)
        if op == 'write':
            _central_log('write_rsp 0x%04x' % handle)
        return 0

    def done(code, _value):
        if op != 'write':
            return
        _central_log(('error 0x%04x 0x%02x' % (handle, code)) if code else
                     'write_rsp 0x%04x' % handle)

    _central_await(handle, 'WriteValue', path, iface, 'aya{sv}', args, 0x03, done)
    return 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def CentralConnect(_self):
    '''The central connects to the adapter: the device's link comes up
    (src/device.c device_add_connection), an ATT bearer to every registered
    application's database. -ENOENT with no application registered.'''
    if not _State.adapter.applications:
        return ENOENT
    device = _peer_device_ready()
    if not _Central.connected:
        _Central.connected = True
        _Central.mtu = 23
        # The log starts with the connection: a check reads only what its
        # own connection got, never an earlier check's answers.
        _Central.log = []
        _central_log('connected')
        _set_connected(device, True)
    return 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='i')
def CentralDisconnect(_self):
    '''The central ends its connection.'''
    if not _Central.connected:
        return ENOTCONN
    _central_end('')
    return 0


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sqqay', out_signature='i')
def CentralRequest(_self, op, handle, offset, value):
    '''One request of the central, answered later into its log: "read"
    (offset), "write", "command", "prepare" (offset), "execute" (offset 1
    commits, 0 cancels), "mtu" (offset is the MTU), "discover" (returns the
    number of attributes). -ENOTCONN without a connection; a request sent
    while one awaits its answer waits behind it (src/shared/att.c
    bt_att_send: a request is queued while one is pending, and sent when
    its response came).'''
    op, handle, offset, value = str(op), int(handle), int(offset), bytes(value)
    if not _Central.connected:
        return ENOTCONN
    if op not in ('command', 'discover') and (_Central.busy or _Central.waiting):
        _Central.waiting.append(lambda: _central_request(op, handle, offset, value))
        return 0
    return _central_request(op, handle, offset, value)


def _central_request(op, handle, offset, value):
    if op == 'read':
        return _central_read(handle, offset)
    if op in ('write', 'command'):
        return _central_write(handle, 0, value, op)
    if op == 'prepare':
        # src/shared/gatt-server.c prep_write_cb queues the value; for a
        # characteristic without "authorize" src/gatt-database.c
        # chrc_write_cb accepts it at once (gatt_db_attribute_write_result).
        found = _central_resolve(handle)
        if found is None:
            _central_log('error 0x%04x 0x01' % handle)
            return 0
        refused = 0 if found[1] == 'ccc' else _central_refusal(found[1], found[2], True)
        if refused:
            # prep_write_cb: check_permissions(BT_ATT_PERM_WRITE_MASK) at
            # prepare time.
            _central_log('error 0x%04x 0x%02x' % (handle, refused))
            return 0
        _Central.prepared.append((handle, offset, value))
        _central_log('prepare_rsp 0x%04x' % handle)
        return 0
    if op == 'execute':
        # src/shared/gatt-server.c exec_write_cb: each queued value is
        # written in turn (exec_next_prep_write), then the answer; a cancel
        # drops the queue.
        queued, _Central.prepared = _Central.prepared, []
        if offset:
            for qhandle, qoffset, qvalue in queued:
                _central_write(qhandle, qoffset, qvalue, 'execute')
        _central_log('execute_rsp')
        return 0
    if op == 'mtu':
        _Central.mtu = max(23, min(offset, STACK_SERVER_MTU))
        _central_log('mtu %d' % _Central.mtu)
        return 0
    if op == 'discover':
        # The central's discovery (primary services, then each one's
        # characteristics and descriptors), one line each; a service's
        # group ends at its last attribute.
        def number(path):
            return int(path.rsplit('/', 1)[1].lstrip('servicechardesc'))
        found = []
        for (_sender, _root), services in _State.adapter.applications.items():
            for spath, service in services.items():
                members = []
                for cpath, chrc in service['characteristics'].items():
                    members.append((number(cpath), 'characteristic', chrc['uuid']))
                    for dpath, uuid in chrc['descriptors'].items():
                        members.append((number(dpath), 'descriptor', uuid))
                found.append((number(spath), service['uuid'], sorted(members)))
        count = 0
        for start, uuid, members in sorted(found):
            end = max([start] + [m[0] for m in members])
            _central_log('service 0x%04x-0x%04x uuid=%s' % (start, end, uuid))
            count += 1
            for handle_, what, member_uuid in members:
                _central_log('%s 0x%04x uuid=%s' % (what, handle_, member_uuid))
                count += 1
        return count
    raise _error('InvalidArguments', 'unknown request ' + op)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='s')
def CentralLog(_self):
    '''What the central got, one line each, oldest first.'''
    return '\n'.join(_Central.log) + ('\n' if _Central.log else '')
