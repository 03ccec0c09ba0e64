"""discover() hears the simulator's announcements on loopback."""

import pytest

import tarvo


def test_discover_lists_the_announcing_device(start_sim):
    start_sim("127.0.0.3", "--serial", "4321", "--name", "Bench rig")
    found = tarvo.discover(seconds=2.5)
    assert len(found) == 1
    device = found[0]
    assert (device.model, device.type, device.serial) == ("Tarvo", 135223, 4321)
    assert (device.address, device.port, device.name) == ("127.0.0.3", 1832, "Bench rig")
    assert device.secondary is None
    assert device.primary.extra_address == "127.0.0.3" and device.primary.mode == 0
    assert device.interface.address == "127.0.0.1" and device.interface.prefix_length == 8
    # What discovery found opens as a device.
    with tarvo.Device(device.address) as dev:
        assert dev.settings.serial == 1234  # the serial of the simulator's conf.xml
    for seconds in (-1, float("nan"), 86401):
        with pytest.raises(ValueError):
            tarvo.discover(seconds)
