// Kelvora's focused-window service for GNOME Shell 43 and 44 (legacy imports). GNOME Shell 45 and
// newer load ../extension.js instead: `kelvora --install-gnome-extension` installs the one that fits.
// Both answer alike; see ../extension.js for the interface.
'use strict';

const {Gio} = imports.gi;

const BUS_NAME = 'ai.brantel.kelvora.FocusedWindow';
const OBJECT_PATH = '/ai/brantel/kelvora/FocusedWindow';
const INTERFACE = `<node>
  <interface name="ai.brantel.kelvora.FocusedWindow">
    <method name="Get">
      <arg type="b" name="present" direction="out"/>
      <arg type="s" name="wm_class" direction="out"/>
      <arg type="s" name="title" direction="out"/>
      <arg type="u" name="pid" direction="out"/>
      <arg type="t" name="window_id" direction="out"/>
    </method>
    <signal name="FocusChanged"/>
  </interface>
</node>`;

class FocusedWindowExtension {
    enable() {
        this._service = {
            Get() {
                const window = global.display.get_focus_window();
                if (!window)
                    return [false, '', '', 0, 0];
                const pid = window.get_pid();
                return [true, window.get_wm_class() || '', window.get_title() || '', pid > 0 ? pid : 0,
                    window.get_id()];
            },
        };
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this._service);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._focusId = global.display.connect('notify::focus-window',
            () => this._exported.emit_signal('FocusChanged', null));
    }

    disable() {
        global.display.disconnect(this._focusId);
        Gio.bus_unown_name(this._nameId);
        this._exported.unexport();
        this._exported = null;
        this._service = null;
    }
}

// eslint-disable-next-line no-unused-vars
function init() {
    return new FocusedWindowExtension();
}
