"""conf.xml as Settings: read and checked, edited, applied and read back."""

import copy

import pytest

import tarvo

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

        # The reader takes Freq as a signed number: this one does not come back.
        edited.frequency = 3_000_000_000
        with pytest.raises(tarvo.ApplyMismatch) as mismatch:
            dev.apply(edited)
        assert mismatch.value.stored == edited and mismatch.value.stored.frequency == 3_000_000_000
        assert mismatch.value.device == dev.settings and mismatch.value.device.frequency != 3_000_000_000
        text = dev.get_file("conf.xml").decode()

        # Nothing to change, nothing stored: a comment, which a written file
        # would lose, stays.
        by_hand = text.replace("<Note>", "<!-- by hand --><Note>").encode()
        dev.put_file("conf.xml", by_hand)
        same = dev.settings
        assert dev.apply(same) == same
        assert dev.get_file("conf.xml") == by_hand
