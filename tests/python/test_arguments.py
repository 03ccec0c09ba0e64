"""Wrong arguments are refused with the parameter's name, before anything
is sent, and what was accepted before is accepted still."""

import numpy as np
import pytest

import tarvo

ADDRESS = "127.0.0.6"

# (call on the module, exception, what the message says)
WITHOUT_DEVICE = [
    (lambda: tarvo.discover("3"), TypeError, "seconds must be a number, not str"),
    (lambda: tarvo.discover(-1), ValueError, "seconds must be from 0 to 86400"),
    (lambda: tarvo.Device(5), TypeError, "host must be str, not int"),
    (lambda: tarvo.Device(ADDRESS, timeout="1"), TypeError, "timeout must be a number, not str"),
    (lambda: tarvo.Device(ADDRESS, timeout=-1), ValueError, "timeout must be above 0"),
]


@pytest.mark.parametrize("call, error, message", WITHOUT_DEVICE)
def test_module_arguments_are_named(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)
    assert "incompatible" not in str(raised.value)


def set_attribute(target, name, value):
    setattr(target, name, value)


# (call on an open device, its settings and their first channel, exception,
# what the message says)
WITH_DEVICE = [
    (lambda d, s, c: d.get_file(7), TypeError, "name must be str, not int"),
    (lambda d, s, c: d.get_file("conf.xml", max_bytes=1.5), TypeError, "max_bytes must be an integer, not float"),
    (lambda d, s, c: d.get_file("conf.xml", max_bytes=1 << 70), ValueError,
     f"max_bytes {1 << 70} is out of range"),
    (lambda d, s, c: d.get_file("conf.xml", max_bytes=-1), ValueError, "max_bytes must not be negative"),
    (lambda d, s, c: d.put_file("notes.txt", "text"), TypeError, "data must be bytes or another buffer, not str"),
    (lambda d, s, c: d.put_file(None, b""), TypeError, "name must be str, not NoneType"),
    (lambda d, s, c: d.delete_file(3.0), TypeError, "name must be str, not float"),
    (lambda d, s, c: d.query(1), TypeError, "text must be str, not int"),
    (lambda d, s, c: d.test_signal(1.5, "sqr"), TypeError, "module must be an index, a letter or None, not float"),
    (lambda d, s, c: d.test_signal(14, "sqr"), ValueError, "module must be from 0 to 13"),
    (lambda d, s, c: d.test_signal("A", 1), TypeError, "mode must be str, not int"),
    (lambda d, s, c: d.apply("conf.xml"), TypeError, "settings must be a tarvo.Settings, not str"),
    (lambda d, s, c: d.stream(seconds="1"), TypeError, "seconds must be a number or None, not str"),
    (lambda d, s, c: d.stream(blocks=1.0), TypeError, "blocks must be an integer or None, not float"),
    (lambda d, s, c: d.stream(blocks=-1), ValueError, "blocks must be at least 1"),
    (lambda d, s, c: d.stream(blocks=0), ValueError, "blocks must be at least 1"),
    (lambda d, s, c: set_attribute(s, "frequency", 50000.0), TypeError,
     "frequency must be an integer (Hz), not float"),
    (lambda d, s, c: set_attribute(s, "frequency", -5), ValueError, "frequency -5 Hz is not one of"),
    (lambda d, s, c: set_attribute(s, "address", 1), TypeError, "address must be str, not int"),
    (lambda d, s, c: set_attribute(c, "gain", "30"), TypeError, "gain must be a number, not str"),
    (lambda d, s, c: set_attribute(c, "gain", 2), ValueError, "gain must be 1 or 30"),
    (lambda d, s, c: set_attribute(c, "enabled", "yes"), TypeError, "enabled must be True or False, not str"),
    (lambda d, s, c: set_attribute(c, "icp", "on"), TypeError, "icp must be True or False, not str"),
]


def test_device_arguments_are_named_and_the_link_stays_usable(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        settings = dev.settings
        channel = settings.channels[0]
        for call, error, message in WITH_DEVICE:
            with pytest.raises(error) as raised:
                call(dev, settings, channel)
            assert message in str(raised.value), message
            assert "incompatible" not in str(raised.value), message
        assert not dev.closed and dev.settings == settings


def test_what_converted_before_still_does(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS, timeout=5) as dev:  # an int where a float is meant
        assert b"<Freq>" in dev.get_file("conf.xml", max_bytes=np.int64(1 << 20))
        assert dev.get_file(b"conf.xml") == dev.get_file("conf.xml")
        assert dev.test_signal(np.int64(2), "off") == dev.test_signal(-1, "off") == "ok"
        settings = dev.settings
        channel = settings.channels[0]
        channel.gain = np.float32(30)
        channel.enabled = 0
        channel.icp = np.bool_(True)
        settings.frequency = True + 49999  # any int
        assert (channel.gain, channel.enabled, channel.icp, settings.frequency) == (30.0, False, True, 50000)
        with dev.stream(seconds=np.float64(0.01), blocks=np.int64(1)) as stream:
            assert len(list(stream)) == 1
