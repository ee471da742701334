# A drag source of its own for the XDND test: a window that owns
# XdndSelection, enters the target window given, offers text/plain and
# text/uri-list, drops when the target answers its position, serves the URI
# list given, and prints what the target answered before it finished.
import ctypes, sys, time
x = ctypes.CDLL('libX11.so.6')
L = ctypes.c_long
UL = ctypes.c_ulong
class CM(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', UL), ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                ('window', UL), ('message_type', UL), ('format', ctypes.c_int), ('l', L * 5)]
class SelReq(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', UL), ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                ('owner', UL), ('requestor', UL), ('selection', UL), ('target', UL), ('property', UL), ('time', UL)]
class Sel(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', UL), ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                ('requestor', UL), ('selection', UL), ('target', UL), ('property', UL), ('time', UL)]
class Ev(ctypes.Union):
    _fields_ = [('type', ctypes.c_int), ('cm', CM), ('req', SelReq), ('sel', Sel), ('pad', L * 24)]
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = UL
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = UL
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XCreateSimpleWindow.restype = UL
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, UL, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, UL, UL]
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, UL, UL, UL]
x.XSendEvent.argtypes = [ctypes.c_void_p, UL, ctypes.c_int, L, ctypes.POINTER(Ev)]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Ev)]
x.XChangeProperty.argtypes = [ctypes.c_void_p, UL, UL, UL, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XPending.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
A = lambda n: x.XInternAtom(d, n.encode(), 0)
target = int(sys.argv[1])
uris = sys.argv[2].encode()
src = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
x.XSetSelectionOwner(d, A('XdndSelection'), src, 0)
def send(mtype, l):
    e = Ev()
    e.cm.type = 33
    e.cm.window = target
    e.cm.message_type = A(mtype)
    e.cm.format = 32
    for k, v in enumerate(l):
        e.cm.l[k] = v
    x.XSendEvent(d, target, 0, 0, ctypes.byref(e))
    x.XFlush(d)
send('XdndEnter', [src, 5 << 24, A('text/plain'), A('text/uri-list'), 0])
send('XdndPosition', [src, 0, (60 << 16) | 40, 0, A('XdndActionCopy')])
deadline = time.time() + 10
status = None
while time.time() < deadline:
    if not x.XPending(d):
        time.sleep(0.01)
        continue
    e = Ev()
    x.XNextEvent(d, ctypes.byref(e))
    if e.type == 33 and e.cm.message_type == A('XdndStatus'):
        status = (e.cm.l[1] & 1, e.cm.l[4] == A('XdndActionCopy'))
        send('XdndDrop', [src, 0, 0, 0, 0])
    elif e.type == 30:
        r = e.req
        x.XChangeProperty(d, r.requestor, r.property, r.target, 8, 0, uris, len(uris))
        n = Ev()
        n.sel.type = 31
        n.sel.requestor = r.requestor
        n.sel.selection = r.selection
        n.sel.target = r.target
        n.sel.property = r.property
        n.sel.time = r.time
        x.XSendEvent(d, r.requestor, 0, 0, ctypes.byref(n))
        x.XFlush(d)
    elif e.type == 33 and e.cm.message_type == A('XdndFinished'):
        print('status', status, 'finished', e.cm.l[1] & 1, e.cm.l[2] == A('XdndActionCopy'), flush=True)
        sys.exit(0)
print('no finish', status, flush=True)
sys.exit(1)
