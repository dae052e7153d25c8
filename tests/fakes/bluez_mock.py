"""A BlueZ stand-in for the native tests: a private system bus with python3-dbusmock's bluez5
template and one adapter, hci0. Prints "ready <bus address>", then takes one command per line on
standard input and answers one line ("ok ...", or "error ..."). Ends, bus and all, at end of input.

Commands:
  device ADDRESS NAME                 add a device under hci0; answers its object path
  rssi PATH N                         set the device's RSSI
  manufacturer PATH ID HEX            set ManufacturerData to {ID: HEX}
  service-data PATH UUID HEX          set ServiceData to {UUID: HEX}
  uuids PATH UUID...                  set the advertised service UUIDs
  gatt PATH SERVICE CHAR FLAGS        add a service with one characteristic (FLAGS: notify,read...),
                                      then mark the device's services resolved; answers its path
  notify CHAR_PATH HEX                once the characteristic is notifying, change its value
  powered ADAPTER_PATH true|false     switch the adapter
  spoof PATH UUID HEX                 another client of the bus, not BlueZ, emits a ServiceData
                                      change for the device
"""
import os
import subprocess
import sys
import time

import dbus
import dbus.lowlevel
import dbusmock
from dbusmock import DBusTestCase

DEVICE = 'org.bluez.Device1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'


def byte_array(hex_text):
    return dbus.Array([dbus.Byte(b) for b in bytes.fromhex(hex_text)], signature='y')


class Bluez:
    def __init__(self):
        DBusTestCase.start_system_bus()
        self.server, _ = DBusTestCase.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL)
        self.bus = DBusTestCase.get_dbus(system_bus=True)
        self.root = self.bus.get_object('org.bluez', '/')
        dbus.Interface(self.root, 'org.bluez.Mock').AddAdapter('hci0', 'uvo-test')
        self.gatt_count = 0
        self.intruder = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])

    def props(self, path):
        return dbus.Interface(self.bus.get_object('org.bluez', path), dbus.PROPERTIES_IFACE)

    def set(self, path, iface, name, value):
        self.props(path).Set(iface, name, value)

    def add(self, path, iface, properties, methods=()):
        dbus.Interface(self.root, dbusmock.MOCK_IFACE).AddObject(path, iface, properties, list(methods))
        dbus.Interface(self.root, dbusmock.MOCK_IFACE).EmitSignal(
            OBJECT_MANAGER, 'InterfacesAdded', 'oa{sa{sv}}',
            [dbus.ObjectPath(path),
             dbus.Dictionary({iface: dbus.Dictionary(properties, signature='sv')}, signature='sa{sv}')])

    def run(self, words):
        verb, args = words[0], words[1:]
        if verb == 'device':
            return dbus.Interface(self.root, 'org.bluez.Mock').AddDevice('hci0', args[0], args[1])
        if verb == 'rssi':
            self.set(args[0], DEVICE, 'RSSI', dbus.Int16(int(args[1])))
        elif verb == 'manufacturer':
            self.set(args[0], DEVICE, 'ManufacturerData',
                     dbus.Dictionary({dbus.UInt16(int(args[1], 16)): byte_array(args[2])}, signature='qv'))
        elif verb == 'service-data':
            self.set(args[0], DEVICE, 'ServiceData', dbus.Dictionary({args[1]: byte_array(args[2])}, signature='sv'))
        elif verb == 'uuids':
            self.set(args[0], DEVICE, 'UUIDs', dbus.Array(args[1:], signature='s'))
        elif verb == 'gatt':
            device, service_uuid, char_uuid, flags = args
            self.gatt_count += 1
            service = f'{device}/service{self.gatt_count:04x}'
            char = f'{service}/char0001'
            self.add(service, 'org.bluez.GattService1', {
                'UUID': service_uuid, 'Device': dbus.ObjectPath(device), 'Primary': True})
            self.add(char, CHARACTERISTIC, {
                'UUID': char_uuid, 'Service': dbus.ObjectPath(service),
                'Flags': dbus.Array(flags.split(','), signature='s'),
                'Notifying': False, 'Value': dbus.Array([], signature='y')},
                [('StartNotify', '', '', f'self.Set("{CHARACTERISTIC}", "Notifying", True)'),
                 ('StopNotify', '', '', f'self.Set("{CHARACTERISTIC}", "Notifying", False)')])
            self.set(device, DEVICE, 'ServicesResolved', True)
            return char
        elif verb == 'notify':
            deadline = time.monotonic() + 10
            while not self.props(args[0]).Get(CHARACTERISTIC, 'Notifying'):
                if time.monotonic() > deadline:
                    raise RuntimeError('nobody subscribed')
                time.sleep(0.02)
            self.set(args[0], CHARACTERISTIC, 'Value', byte_array(args[1]))
        elif verb == 'spoof':
            message = dbus.lowlevel.SignalMessage(args[0], dbus.PROPERTIES_IFACE, 'PropertiesChanged')
            message.append(DEVICE, dbus.Dictionary({'ServiceData': dbus.Dictionary(
                {args[1]: byte_array(args[2])}, signature='sv')}, signature='sv'), dbus.Array([], signature='s'),
                signature='sa{sv}as')
            self.intruder.send_message(message)
            self.intruder.flush()
        elif verb == 'powered':
            self.set(args[0], 'org.bluez.Adapter1', 'Powered', args[1] == 'true')
        else:
            raise RuntimeError('unknown command ' + verb)
        return ''

    def close(self):
        self.server.terminate()
        self.server.wait()
        DBusTestCase.tearDownClass()


def main():
    bluez = Bluez()
    try:
        print('ready', os.environ['DBUS_SYSTEM_BUS_ADDRESS'], flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                print('ok', bluez.run(words), flush=True)
            except Exception as e:  # the test reads the reason
                print('error', str(e).replace('\n', ' '), flush=True)
    finally:
        bluez.close()


if __name__ == '__main__':
    main()
