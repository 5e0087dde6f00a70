"""Several machines wired together: a Wiring carries the bytes of running
machines' ports between them, as null-modem cables do, and keeps what
each port sent; a Lab boots machines together, each reached by its role,
and wires their ports. It takes the running machines from vm.py.
"""

import os
import selectors
import threading

from vm import Vm


class Wiring:
    """Null-modem cables between the ports of running machines: each port's
    bytes go to the port it is wired to, and all that each port sent is
    kept. A port wired to none is still read, and what it sent kept."""

    def __init__(self, *vms):
        self._routes = {}  # sending socket: (its name, receiving socket)
        self._sent = {}
        self._lock = threading.Lock()
        for vm in vms:
            for port, conn in vm.ports.items():
                name = f"{vm.name}:{port}"
                self._routes[conn] = (name, None)
                self._sent[name] = b""
        self._ports = {name: conn for conn, (name, _) in self._routes.items()}
        self._stop_r, self._stop_w = os.pipe()
        self._thread = None

    def route(self, sender, receiver):
        """Wires port SENDER ("vm:port") to send to port RECEIVER."""
        conn = self._ports[sender]
        self._routes[conn] = (sender, self._ports[receiver])

    def start(self):
        self._thread = threading.Thread(target=self._carry, daemon=True)
        self._thread.start()

    def _carry(self):
        selector = selectors.DefaultSelector()
        for conn in self._routes:
            selector.register(conn, selectors.EVENT_READ)
        selector.register(self._stop_r, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                if key.fileobj == self._stop_r:
                    selector.close()
                    return
                try:
                    data = key.fileobj.recv(4096)
                except OSError:  # a machine that went
                    data = b""
                name, receiver = self._routes[key.fileobj]
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                with self._lock:
                    self._sent[name] += data
                try:
                    if receiver is not None:
                        receiver.sendall(data)
                except OSError:  # the far machine went: the bytes are lost, as on a cable
                    pass

    def take(self, port):
        """All that PORT sent since the last take."""
        with self._lock:
            sent, self._sent[port] = self._sent[port], b""
        return sent

    def stop(self):
        if self._thread:
            os.write(self._stop_w, b"x")
            self._thread.join()
        os.close(self._stop_r)
        os.close(self._stop_w)


class Lab:
    """Machines booted together, each a Vm named and reached by its role
    (lab.pc), with the Wiring between their ports as .line.

    MACHINES maps each role to its Machine and the packages to install;
    WIRES lists the (sending port, receiving port) pairs, as "role:port"."""

    def __init__(self, machines, wires):
        self.vms = {}
        self.line = None
        try:
            # All start before any is waited for, so that they boot at once.
            for role, (machine, debs) in machines.items():
                self.vms[role] = Vm(machine, debs, name=role)
                self.vms[role].start()
            self.line = Wiring(*self.vms.values())
            for sender, receiver in wires:
                self.line.route(sender, receiver)
            self.line.start()
            for vm in self.vms.values():
                vm.wait_ready()
        except BaseException:
            self.close()
            raise

    def __getattr__(self, role):
        try:
            return self.__dict__["vms"][role]
        except KeyError:
            raise AttributeError(role) from None

    def close(self):
        if self.line:
            self.line.stop()
        for vm in self.vms.values():
            vm.close()
