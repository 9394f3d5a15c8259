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
'''

import dbus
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
# src/adapter.c MAX_NAME_LENGTH: set_name keeps 248 bytes of a name.
MAX_NAME_BYTES = 248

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
        # src/adapter.c start_discovery: NotReady when off, Busy when this
        # client already discovers; the reply comes when the discovery has
        # started (start_discovery_complete), before the Discovering signal.
        if not _powered(self):
            error(_error('NotReady', 'Resource Not Ready'))
            return
        if sender in self.discovery_sessions:
            error(_error('Busy', 'Operation already in progress'))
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
        supported = int(self.props[ADV_MANAGER_IFACE]['SupportedInstances'])
        if len(self.advertisements) + len(self.registering) >= supported:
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
    with nothing to do; otherwise set_name keeps 248 bytes (an invalid UTF-8
    cut is InvalidArguments) and sends it to the controller, and the reply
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
            # device_cancel_bonding(device, HCI_OE_USER_ENDED_CONNECTION):
            # 0x13, read as the status MGMT_STATUS_ALREADY_PAIRED by
            # new_authentication_return.
            fail(_error('AlreadyExists', 'Already Paired'))
    adapter.discovery_sessions.clear()
    adapter.discovery_filters.clear()
    props['Discovering'] = dbus.Boolean(False, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE,
                  {'Powered': props['Powered'], 'Discovering': props['Discovering']})


def _update_instances(adapter):
    active = dbus.Byte(len(adapter.advertisements), variant_level=1)
    if adapter.props[ADV_MANAGER_IFACE]['ActiveInstances'] == active:
        return
    adapter.props[ADV_MANAGER_IFACE]['ActiveInstances'] = active
    _emit_changed(adapter, ADV_MANAGER_IFACE, {'ActiveInstances': active})


def _parse_application(root, objects):
    '''src/gatt-database.c client_ready / parse_service / parse_chrc /
    parse_desc: checks an application's objects; returns its services.'''
    def invalid(what, path):
        return _error('Failed', f'Failed to parse {what} {path}')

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
        # src/agent.c unregister_agent: DoesNotExist "No such agent".
        if _State.agents.get(sender) != str(agent):
            raise _error('DoesNotExist', 'No such agent')
        del _State.agents[sender]


def _ask_agent(device, sender, question, done):
    '''src/device.c pair_device takes the agent of the pairing client
    (agent_get); the kernel's questions reach it through src/agent.c
    (agent_request_pincode, agent_request_passkey, agent_request_confirmation,
    agent_request_authorization). A refused or wrong answer becomes a
    negative reply to the kernel, whose failure new_authentication_return
    makes AuthenticationFailed. `done` gets None or the error.'''
    agent = _State.agents.get(sender)
    if agent is None:
        done(None)  # no agent: the pairing runs as NoInputNoOutput
        return
    failed = _error('AuthenticationFailed', 'Authentication Failed')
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

    def answered(*answer):
        done(None if accepted(answer[0] if answer else None) else failed)

    device.connection.call_async(sender, agent, 'org.bluez.Agent1', member, signature, args,
                                 answered, lambda _e: done(failed), timeout=30)


class _Device:
    '''Device1 pairing.'''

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

        def finish(agent_error=None):
            if self.pairing is not attempt:
                return
            self.pairing = None
            failure = _param('pair_error', None)
            if agent_error is not None:
                error(agent_error)
                return
            if failure:
                error(dbus.exceptions.DBusException('Pairing failed', name=str(failure)))
                return
            # device_bonding_complete: the reply, then Paired.
            reply()
            PairDevice(_State.main, adapter.path.rsplit('/', 1)[1],
                       str(self.props[DEVICE_IFACE]['Address']), bluez5.MOCK_PHONE_CLASS)

        def ask():
            question = _param('pair_agent', None)
            if question and self.pairing is attempt:
                _ask_agent(self, sender, str(question), finish)
            else:
                finish()

        _later(int(_param('pair_delay_ms', 200)), ask)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
    def CancelPairing(self):
        # src/device.c cancel_pairing: DoesNotExist when not bonding;
        # otherwise device_cancel_bonding(MGMT_STATUS_CANCELLED), which
        # fails the pairing with AuthenticationCanceled.
        if not self.pairing:
            raise _error('DoesNotExist', 'Does Not Exist')
        _, error = self.pairing
        self.pairing = None
        error(_error('AuthenticationCanceled', 'Authentication Canceled'))


def _client_left(name, _old_owner, new_owner):
    '''src/adapter.c discovery_disconnect, src/gatt-database.c
    client_disconnect_cb, src/advertising.c client_disconnect_cb: a client
    that leaves the bus loses its session and registrations.'''
    adapter = _State.adapter
    if adapter is None or new_owner or not name.startswith(':'):
        return
    _State.agents.pop(name, None)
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
    for name in ('RegisterAgent', 'UnregisterAgent'):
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
    # src/advertising.c read_adv_features_callback: SupportedInstances is the
    # controller's max_instances.
    adapter.AddProperties(ADV_MANAGER_IFACE, {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(int(_param('supported_instances', 4)), variant_level=1),
        'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s',
                                        variant_level=1),
    })
    adapter.props.setdefault(GATT_MANAGER_IFACE, {})
    _State.adapter = adapter

    mock.connection.add_signal_receiver(_client_left, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus',
                                        path='/org/freedesktop/DBus')
