"""conf.xml as Settings: read and checked, edited, applied and read back."""

import copy

import pytest

import tarvo
from conftest import conf_with

ADDRESS = "127.0.0.2"


def test_settings_read_edit_apply_and_read_back(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        s = dev.settings
        assert (s.serial, s.address, s.frequency, s.channel_count, s.module_count) == \
            (1234, "192.168.1.100", 25000, 56, 14)
        assert len(s.channels) == 56
        a2 = s.channels[1]
        assert (a2.index, a2.module, a2.name, a2.enabled, a2.icp, a2.gain) == (1, 0, "A2", True, False, 1.0)
        assert a2.resolution == pytest.approx(0.305) and a2.sensitivity == pytest.approx(0.305)

        edited = copy.copy(s)
        edited.frequency = 50000
        edited.address = "10.0.0.7"
        edited.channels[1].gain = 30
        edited.channels[2].icp = True
        edited.channels[55].enabled = False
        assert edited != s and s.channels[1].gain == 1.0  # the copy is independent
        with pytest.raises(ValueError):
            edited.channels[0].gain = 2

        back = dev.apply(edited)
        assert back == edited and dev.settings == edited
        assert back.channels[1].sensitivity == pytest.approx(0.305 / 30)
        text = dev.get_file("conf.xml").decode()
        for part in ("<Freq>50000</Freq>", 'addr="10.0.0.7"', "<HCPChannel>0x0000000000000004</HCPChannel>",
                     "<Channel>0x007fffffffffffff</Channel>", "<KodAmplify>0,1,0,",
                     # What the client does not edit stays as the device wrote it.
                     "<Note>kept as read</Note>", 'hw="3"', "<Uptime>0</Uptime>"):
            assert part in text, part

        # A frequency the device does not run at is not stored at all.
        edited.frequency = 3_000_000_000
        with pytest.raises(ValueError, match="frequency 3000000000 Hz"):
            dev.apply(edited)
        assert dev.get_file("conf.xml").decode() == text

        # Nothing to change, nothing stored: a comment, which a written file
        # would lose, stays.
        by_hand = text.replace("<Note>", "<!-- by hand --><Note>").encode()
        dev.put_file("conf.xml", by_hand)
        same = dev.settings
        assert dev.apply(same) == same
        assert dev.get_file("conf.xml") == by_hand


@pytest.mark.parametrize("field, value, named", [
    ("address", "not an ip", 'address "not an ip"'),
    ("address", "0.0.0.0", 'address "0.0.0.0"'),
    ("address", "224.1.1.1", 'address "224.1.1.1"'),
    ("address", "255.255.255.255", 'address "255.255.255.255"'),
    ("address", "127.0.0.1", 'address "127.0.0.1"'),
    ("address", "240.0.0.1", 'address "240.0.0.1"'),
    ("address", "1.2.3.4\0evil", 'address "1.2.3.4'),
    ("frequency", 0, "frequency 0 Hz"),
    ("frequency", 12345, "frequency 12345 Hz"),
])
def test_apply_refuses_settings_that_cut_the_device_off(start_sim, field, value, named):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        before = dev.get_file("conf.xml")
        edited = dev.settings
        setattr(edited, field, value)
        with pytest.raises(ValueError, match=named):
            dev.apply(edited)
        assert dev.get_file("conf.xml") == before


def test_frequencies_outside_32_bits_are_value_errors(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        s = dev.settings
        for hz in (-1, -25000, 2**32, 2**70):
            with pytest.raises(ValueError, match=f"frequency {hz} Hz"):
                s.frequency = hz
        assert s.frequency == 25000
        with pytest.raises(TypeError):
            s.frequency = "fast"


def test_a_device_s_own_address_does_not_stop_other_edits(start_sim):
    """A conf.xml without an address reads as the host the link was opened
    with, a loopback one here: applying a channel edit still works."""
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        dev.put_file("conf.xml", conf_with(replace={
            '<Ethernet addr="192.168.1.100" mask="255.255.255.0" gate="192.168.1.1" />': ""}).encode())
        edited = dev.settings
        assert edited.address == ADDRESS
        edited.channels[3].enabled = False
        assert dev.apply(edited) == edited


def test_a_settings_file_that_does_not_come_whole_is_no_settings(start_sim):
    """The device's own transfer result (2: no such file) fails the read of
    the settings and an apply, which then stores nothing."""
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        edited = dev.settings
        edited.channels[0].enabled = False
        dev.delete_file("conf.xml")
        for request in (lambda: dev.settings, lambda: dev.apply(edited)):
            with pytest.raises(tarvo.DeviceFileError) as error:
                request()
            assert error.value.code == 2 and "reading conf.xml" in str(error.value)
        with pytest.raises(tarvo.DeviceFileError):
            dev.get_file("conf.xml")


@pytest.mark.parametrize("other", [None, 0, "Settings", object(), [1234]], ids=repr)
def test_settings_are_unequal_to_anything_else(start_sim, other):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        s = dev.settings
    assert (s == other) is False and (s != other) is True
    assert s.__eq__(other) is NotImplemented
    # The other side's comparison is asked, as Python does for NotImplemented.
    class Always:
        def __eq__(self, _):
            return True
    assert s == Always()
    assert s == s.copy()
