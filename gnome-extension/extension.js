// Kelvora's focused-window service for GNOME Shell 45 and newer (ES modules). GNOME Shell 43 and 44
// load legacy/extension.js instead: `kelvora --install-gnome-extension` installs the one that fits.
//
// Owns the name ai.brantel.kelvora.FocusedWindow on the session bus and answers Get() at the object
// /ai/brantel/kelvora/FocusedWindow with the focused window's WM class (on Wayland the app id),
// title, process id and window id; FocusChanged is emitted whenever the focus moves.
import Gio from 'gi://Gio';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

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

export default class FocusedWindowExtension extends Extension {
    enable() {
        this._service = {
            Get() {
                const window = global.display.get_focus_window();
                if (!window)
                    return [false, '', '', 0, 0];
                const pid = window.get_pid();
                return [true, window.get_wm_class() ?? '', window.get_title() ?? '', pid > 0 ? pid : 0,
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
