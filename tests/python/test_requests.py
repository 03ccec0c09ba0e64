"""Opening a device, the file and text requests, and each way they fail."""

import os
import signal
import socket
import threading
import time

import pytest

import tarvo
from conftest import conf_with

ADDRESS = "127.0.0.2"


def test_files_go_to_the_device_and_come_back(start_sim):
    start_sim(ADDRESS, "--no-announce")
    data = bytes(range(256)) * 9 + b"tail"  # several 512-byte blocks and a short one
    with tarvo.Device(ADDRESS) as dev:
        assert dev.serial == 1234 and dev.host == ADDRESS and not dev.closed
        dev.put_file("notes.bin", data)
        assert dev.get_file("notes.bin") == data
        dev.put_file("notes.bin", memoryview(bytearray(b"second")))
        assert dev.get_file("notes.bin") == b"second"
        dev.delete_file("notes.bin")
        # The device's own result (no such file) comes with its number.
        for request in (lambda: dev.get_file("notes.bin"), lambda: dev.delete_file("notes.bin")):
            with pytest.raises(tarvo.DeviceFileError) as error:
                request()
            assert error.value.code == 2 and "result 2" in str(error.value)
        assert b"<Freq>25000</Freq>" in dev.get_file("conf.xml")
        # A bound of the caller's: a file of exactly max_bytes comes whole, a
        # larger one raises, saying so, and the link stays usable.
        dev.put_file("notes.bin", data)
        assert dev.get_file("notes.bin", max_bytes=len(data)) == data
        for bound in (len(data) - 1, 600, 0):
            with pytest.raises(tarvo.LinkErrFailed) as error:
                dev.get_file("notes.bin", max_bytes=bound)
            assert f"larger than max_bytes ({bound} bytes)" in str(error.value)
        with pytest.raises(ValueError):
            dev.get_file("notes.bin", max_bytes=-1)
        assert dev.get_file("notes.bin") == data
        dev.delete_file("notes.bin")
        with pytest.raises(tarvo.DeviceFileError) as error:
            dev.put_file("huge.bin", bytes((1 << 20) + 1))  # more than the device keeps
        assert error.value.code == 27
    assert dev.closed
    with pytest.raises(tarvo.LinkErrClosed) as error:
        dev.query("test off")
    assert error.value.code == -3 and error.value.name == "LINK_ERR_CLOSED"


def test_commands_and_their_checks(start_sim):
    start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        assert dev.test_signal("C", "sqr") == dev.test_signal(2, "sqr") == "ok"
        assert dev.test_signal(None, "off") == "ok"
        # The device answers what it makes of any command; that is no error.
        assert dev.query("frobnicate") != "ok"
        for call in (lambda: dev.test_signal(14, "off"), lambda: dev.test_signal("O", "off"),
                     lambda: dev.test_signal(-2, "off"), lambda: dev.test_signal(0, "sine"),
                     lambda: dev.query("test\0off"), lambda: dev.query("x" * 1012),
                     lambda: dev.get_file("n" * 1008)):
            with pytest.raises(ValueError):
                call()
        # The longest command that fits goes out whole.
        assert dev.query("x" * 1011) != ""


@pytest.mark.parametrize("options, conf, error, code", [
    (["--refuse"], None, tarvo.LinkErrRefused, -7),
    ([], "not xml at all", tarvo.SettingsNotParsed, 1),
    ([], conf_with(replace={'type="37"': 'type="38"'}), tarvo.SettingsWrongType, 2),
    ([], conf_with(replace={' serial="1234"': ''}), tarvo.SettingsNoSerial, 3),
], ids=["refused", "not-parsed", "wrong-type", "no-serial"])
def test_opening_refuses_what_is_no_tarvo(start_sim, conf_file, options, conf, error, code):
    if conf is not None:
        options = options + ["--conf", conf_file(conf)]
    start_sim(ADDRESS, "--no-announce", *options)
    with pytest.raises(error) as raised:
        tarvo.Device(ADDRESS)
    assert raised.value.code == code and raised.value.text


def test_opening_fails_without_a_device(start_sim):
    with pytest.raises(tarvo.OpenError) as error:
        tarvo.Device("127.0.0.9")
    assert error.value.name == "ECONNREFUSED" and error.value.code < 0
    start_sim(ADDRESS, "--no-announce", "--refuse-second")
    with pytest.raises(tarvo.OpenError) as error:
        tarvo.Device(ADDRESS)
    assert error.value.name == "ECONNREFUSED"
    with pytest.raises(tarvo.OpenError) as error:
        tarvo.Device("localhost")
    assert error.value.code == 0 and "dotted-decimal" in str(error.value)


def test_a_waiting_request_holds_no_lock_and_times_out(start_sim):
    sim = start_sim(ADDRESS, "--no-announce")
    with tarvo.Device(ADDRESS) as dev:
        sim.signal(signal.SIGSTOP)  # the device stops answering
        outcome = {}

        def waiting():
            began = time.monotonic()
            try:
                dev.query("test off")
            except tarvo.LinkError as e:
                outcome["error"], outcome["seconds"] = e, time.monotonic() - began

        thread = threading.Thread(target=waiting)
        thread.start()
        time.sleep(0.5)
        # This thread runs while the other waits, and the link turns it away.
        with pytest.raises(tarvo.LinkErrBusy) as busy:
            dev.query("test off")
        assert busy.value.code == -5
        thread.join()
        assert isinstance(outcome["error"], tarvo.LinkErrFailed) and outcome["error"].code == -1
        assert outcome["seconds"] > 4  # it waited for its time-out
        # A session that timed out refuses every later request.
        with pytest.raises(tarvo.LinkErrClosed):
            dev.get_file("conf.xml")


def test_a_taken_datagram_port_names_its_holder(start_sim):
    start_sim(ADDRESS, "--no-announce")
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 1832))
    try:
        with pytest.raises(tarvo.OpenError) as error:
            tarvo.Device(ADDRESS)
    finally:
        holder.close()
    text = str(error.value)
    assert "EADDRINUSE" in text and f"(pid {os.getpid()})" in text, text
    assert "one computer runs one client per port" in text, text
