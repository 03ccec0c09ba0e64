"""Several devices streaming at once: tarvo.stream_many and what it gives.

Each device's stream runs on a thread of its own, which iterates the
device's tarvo.Stream (its waits release the interpreter's lock, so the
threads wait side by side) and hands each block, paired with its device, to
the caller's thread through one small bounded queue. When the caller falls
behind, the threads wait at that queue and each device's own stream queue
takes up the slack (dropping whole frames, counted in block.health, once
that is full too), so memory stays bounded however slow the script is.

The streams start together, one thread each, as tarvo-cli record starts
its devices. A stream that fails to start stops the others before the
caller sees its error. A device lost while streaming ends its own part
only; the caller gets DevicesLost naming it once every other part has
ended. Closing (close(), the end of a with block, Ctrl-C while waiting for
a block) stops every stream from the caller's thread, which wakes its
thread at once, and joins the threads. A thread also stops its stream by
itself when the thread that made the ManyStream has ended, so that a
script leaving one unclosed still exits."""

import collections
import threading

from . import Device, Error

__all__ = ["DevicesLost", "ManyStream", "stream_many"]

# How long the caller's thread waits for a block before it looks for
# Ctrl-C again, and a device's thread before it looks whether its caller
# has gone, in seconds.
_POLL = 0.1
# Blocks held between the devices' threads and the caller, per device:
# enough to keep the threads busy while the caller takes one, and few,
# since each device's own stream queue holds a second of samples.
_HELD_PER_DEVICE = 4


class DevicesLost(Error):
    """Raised by a ManyStream at its end when one or more devices' parts
    ended early: a device lost (its tarvo.LinkLost) or closed while it
    streamed. errors holds (device, exception) for each, in the order the
    devices were given; the other devices streamed to their end."""

    def __init__(self, errors):
        self.errors = list(errors)
        super().__init__("; ".join(f"{device.host}: {error}" for device, error in self.errors))


class _Part:
    """One device's share: its stream once started, and what ended it."""

    def __init__(self, device):
        self.device = device
        self.stream = None
        self.error = None  # the exception that ended the part, None for a clean end
        self.started = False  # the start returned (stream or error set)
        self.done = False  # the thread will hand over nothing more
        self.thread = None


class _Shared:
    """What the threads and the caller share, under one condition: the
    queue of (device, block) pairs and the parts' states. The threads hold
    no reference to the ManyStream itself, so that it can go away (and
    close) while they run."""

    def __init__(self, devices, seconds, blocks):
        self.parts = [_Part(device) for device in devices]
        self.seconds = seconds
        self.blocks = blocks
        self.held = collections.deque()
        self.most = _HELD_PER_DEVICE * len(self.parts)
        self.changed = threading.Condition()
        self.closing = False
        self.owner = threading.current_thread()

    def stopping(self):
        return self.closing or not self.owner.is_alive()

    def run(self, part):
        try:
            stream = part.device.stream(seconds=self.seconds, blocks=self.blocks)
        except BaseException as error:  # noqa: B902 (handed to the caller, which raises it)
            with self.changed:
                part.error, part.started, part.done = error, True, True
                self.changed.notify_all()
            return
        with self.changed:
            part.stream, part.started = stream, True
            self.changed.notify_all()
            # Closed while this one started: the closer did not see it.
            stopped = self.stopping()
        try:
            for block in () if stopped else stream:
                with self.changed:
                    while len(self.held) >= self.most and not self.stopping():
                        self.changed.wait(_POLL)
                    if self.stopping():
                        break
                    self.held.append((part.device, block))
                    self.changed.notify_all()
        except Exception as error:  # noqa: B902 (the part's end, reported at the end)
            with self.changed:
                # A stream stopped by close() ends with LinkErrClosed: no loss.
                if not self.closing:
                    part.error = error
        finally:
            stream.close()
            with self.changed:
                part.done = True
                self.changed.notify_all()

    def start(self):
        for part in self.parts:
            part.thread = threading.Thread(target=self.run, args=(part,),
                                           name=f"tarvo stream {part.device.host}")
            part.thread.start()
        try:
            with self.changed:
                while not all(part.started for part in self.parts):
                    self.changed.wait(_POLL)
        except BaseException:
            # Ctrl-C while the streams start: the threads stop the ones that did.
            self.close()
            raise
        failed = next((part for part in self.parts if part.stream is None), None)
        if failed is not None:
            self.close()
            error = failed.error
            error.add_note(f"starting the stream of {failed.device.host} among "
                           f"{len(self.parts)} devices; none of them streams now")
            raise error

    def next(self):
        with self.changed:
            while not self.held and not all(part.done for part in self.parts):
                self.changed.wait(_POLL)
            if self.held:
                item = self.held.popleft()
                self.changed.notify_all()
                return item
        return None

    def close(self):
        with self.changed:
            self.closing = True
            self.changed.notify_all()
            streams = [part.stream for part in self.parts if part.stream is not None]
        # Wakes each thread that waits for its device's next block.
        for stream in streams:
            stream.close()
        for part in self.parts:
            # (A collection run on a device's thread may close it there.)
            if part.thread is not None and part.thread is not threading.current_thread():
                part.thread.join()
        with self.changed:
            self.held.clear()


class ManyStream:
    """An iterator of (device, block) pairs from the streams of several
    devices at once (tarvo.stream_many). Each device's blocks come in their
    own order, with their own first_frame, channels, frequency and health;
    the devices' blocks interleave as they arrive. It stops every stream
    when all have reached their limit, when closed, or when it goes away."""

    def __init__(self, shared):
        self._shared = shared
        self._ended = False

    @property
    def devices(self):
        """The devices streamed, in the order given."""
        return [part.device for part in self._shared.parts]

    def __iter__(self):
        return self

    def __next__(self):
        if self._ended:
            raise StopIteration
        try:
            item = self._shared.next()
        except BaseException:
            # Ctrl-C while waiting: every stream stops before it goes on.
            self.close()
            raise
        if item is not None:
            return item
        self.close()
        errors = [(part.device, part.error) for part in self._shared.parts if part.error is not None]
        if errors:
            raise DevicesLost(errors) from errors[0][1]
        raise StopIteration

    def close(self):
        """Stops every stream; the iteration ends. Idempotent."""
        self._ended = True
        self._shared.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.close()

    def __del__(self):
        self.close()


def stream_many(devices, seconds=None, blocks=None):
    """stream_many(devices, seconds=None, blocks=None) -> ManyStream

    Streams several open tarvo.Device at once and iterates (device, block)
    pairs, each block tagged with the device it came from:

        with tarvo.stream_many([dev_a, dev_b], seconds=10) as blocks:
            for dev, block in blocks:
                print(dev.host, block.first_frame, block.values.shape)

    seconds and blocks are each device's own limit, as for Device.stream;
    with neither the streams run until closed. The streams start together,
    one thread each; when one cannot start (its error is raised, naming the
    device) none runs. A device lost while streaming ends its own blocks
    only: the others stream on to their end, and then DevicesLost names the
    lost ones (its errors hold each one's LinkLost). Waiting never holds
    the interpreter's lock, and Ctrl-C stops every stream."""
    if isinstance(devices, Device):
        raise TypeError("devices must be a list of tarvo.Device, not one tarvo.Device")
    try:
        devices = list(devices)
    except TypeError:
        raise TypeError(f"devices must be a list of tarvo.Device, not {type(devices).__name__}") from None
    if not devices:
        raise ValueError("devices must hold at least one tarvo.Device")
    for device in devices:
        if not isinstance(device, Device):
            raise TypeError(f"devices must hold tarvo.Device objects, not {type(device).__name__}")
    if len({id(device) for device in devices}) != len(devices):
        raise ValueError("devices holds the same tarvo.Device more than once")
    shared = _Shared(devices, seconds, blocks)
    shared.start()
    return ManyStream(shared)

