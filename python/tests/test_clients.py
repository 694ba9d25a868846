"""The clients' addresses, frame types and leaving a block, end to end over 127.0.0.1."""

import socket

import pytest

from conftest import LOCALHOST, PATIENCE, start_on_free_port, unused_port, wait_until

import kvlink

pytestmark = pytest.mark.usefixtures("library_path")

CLIENTS = [kvlink.TypedClient, kvlink.SocketClient]


class TestNames:
    def test_localhost_reaches_both_servers(self):
        typed = kvlink.TypedServer()
        received = []
        plain = kvlink.SocketServer(received.append)
        typed_port = start_on_free_port(typed.start)
        plain_port = start_on_free_port(plain.start)
        with typed, plain:
            with kvlink.TypedClient().open("localhost", typed_port).connect() as client:
                client.send(1, b"by name")
                assert typed.read(1, 0, timeout=PATIENCE) == b"by name"
            with kvlink.SocketClient().open("localhost", plain_port).connect() as client:
                client.send(b"by name too")
                wait_until(lambda: received == [b"by name too"], "the plain frame")

    @pytest.mark.parametrize("name", ["not-an-address", "no-such-host.invalid"])
    @pytest.mark.parametrize("client_type", CLIENTS)
    def test_a_name_that_does_not_resolve_says_so(self, client_type, name):
        with pytest.raises(kvlink.ResolveError) as failure:
            client_type().open(name, unused_port())
        assert isinstance(failure.value, OSError)
        assert repr(name) in str(failure.value) and "does not resolve" in str(failure.value)
        assert isinstance(failure.value.__cause__, socket.gaierror)

    @pytest.mark.parametrize("address", ["::1", "[::1]", "fe80::1"])
    @pytest.mark.parametrize("client_type", CLIENTS)
    def test_an_ipv6_address_is_called_an_address_not_a_name(self, client_type, address):
        with pytest.raises(kvlink.ResolveError) as failure:
            client_type().open(address, unused_port())
        text = str(failure.value)
        assert f"{address!r} is an IPv6 address" in text and "IPv4 only" in text
        assert "name" not in text

    def test_a_name_is_resolved_before_the_library(self, monkeypatch):
        asked = []

        def resolver(host, *args, **kwargs):
            asked.append((host, args[:2] if len(args) >= 2 else kwargs.get("family")))
            return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (LOCALHOST, 0))]

        monkeypatch.setattr(socket, "getaddrinfo", resolver)
        server = kvlink.TypedServer()
        port = start_on_free_port(server.start)
        with server, kvlink.TypedClient().open("kvlink-test-host", port).connect() as client:
            client.send(0, b"via the resolver")
            assert server.read(0, 0, timeout=PATIENCE) == b"via the resolver"
        assert asked == [("kvlink-test-host", (None, socket.AF_INET))]
        # Dotted text goes to the library as it stands, without a lookup.
        kvlink.SocketClient().open(LOCALHOST, port).close()
        assert len(asked) == 1


class TestFrameTypes:
    @pytest.mark.parametrize("frame_type", [2, -1, 256, 257, True, 1.0, "0", None])
    def test_only_types_0_and_1_are_sent(self, frame_type):
        server = kvlink.TypedServer()
        port = start_on_free_port(server.start)
        with server, kvlink.TypedClient().open(LOCALHOST, port).connect() as client:
            with pytest.raises(ValueError, match="frame type must be 0 or 1"):
                client.send(frame_type, b"refused")
            client.send(0, b"first of channel 0")
            client.send(1, b"first of channel 1")
            # Nothing went out before: a wrapped 256 would have been frame 0 of channel 0.
            assert server.read(0, 0, timeout=PATIENCE) == b"first of channel 0"
            assert server.read(1, 0, timeout=PATIENCE) == b"first of channel 1"


class TestLeavingABlock:
    @pytest.mark.parametrize("client_type", CLIENTS)
    def test_leaving_after_the_server_closed_the_connection_does_not_raise(self, client_type):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind((LOCALHOST, 0))
            listener.listen(1)
            listener.settimeout(PATIENCE)
            with client_type().open(LOCALHOST, listener.getsockname()[1]).connect():
                peer, _ = listener.accept()
                with peer:
                    peer.shutdown(socket.SHUT_WR)
                    peer.settimeout(PATIENCE)
                    # The client's end closes once its engine has seen the server's close.
                    while peer.recv(65536):
                        pass

    @pytest.mark.parametrize("client_type", CLIENTS)
    def test_an_error_inside_the_block_is_the_one_raised(self, client_type):
        plain = client_type is kvlink.SocketClient
        server = kvlink.SocketServer() if plain else kvlink.TypedServer()
        port = start_on_free_port(server.start)
        with pytest.raises(LookupError, match="inside"):
            with client_type().open(LOCALHOST, port).connect():
                server.stop()
                raise LookupError("inside")
