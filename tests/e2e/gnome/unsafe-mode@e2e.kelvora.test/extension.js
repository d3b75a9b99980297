// Test only: GNOME Shell answers Eval and its screenshot interface to any caller while its context is
// in unsafe mode, which this extension turns on for the test's private session.
/* exported init */
class UnsafeMode {
    enable() {
        global.context.unsafe_mode = true;
    }

    disable() {
        global.context.unsafe_mode = false;
    }
}

function init() {
    return new UnsafeMode();
}
