#!/usr/bin/env python3
"""A UPnP Internet Gateway Device of the NAT tests, for what miniupnpd never
does: reporting the connection as "Disconnected", an external address that is
not an IP address, and refusing timed leases (725). It runs in the router's
network namespace in place of the daemon: it answers SSDP searches on the LAN
address, serves the device description and answers the SOAP actions. It maps
nothing; it keeps the table the actions describe.

With --natpmp-late it also answers NAT-PMP, sending before each answer the
previous one again, as a gateway does whose answer to a retransmission comes
late.

Every request goes as one line to the log file ("msearch <ST>",
"action <Name> <Arg>=<value> ...", "natpmp address", "natpmp map <TCP|UDP>
<private port> <public port> <lifetime>"). "ready <port>" on standard output
says that the sockets are open.
"""
import argparse
import re
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
UUID = "9f0c3a52-0d1e-4b8a-9a61-6c2f3b7d5e10"
IP_CONNECTION = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>scripted gateway</friendlyName>
<manufacturer>libravo tests</manufacturer>
<modelName>scripted</modelName>
<UDN>uuid:{uuid}</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN device</friendlyName>
<UDN>uuid:{uuid}-1</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WAN connection</friendlyName>
<UDN>uuid:{uuid}-2</UDN>
<serviceList><service>
<serviceType>{service}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

ENVELOPE = ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body>'
            '</s:Envelope>\r\n')

FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>'
         '<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>')


class Gateway:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log_file = open(args.log, "a", buffering=1)
        self.mappings = {}  # (protocol, external port) -> (client, internal port, description, lease)

    def log(self, line):
        with self.lock:
            self.log_file.write(line + "\n")

    # Returns (status, body) for one SOAP action.
    def act(self, action, values):
        self.log("action " + action + "".join(" %s=%s" % kv for kv in sorted(values.items())))
        def ok(members=()):
            inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in members)
            return 200, '<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response>'.format(
                action, IP_CONNECTION, inner)
        def fault(code, text):
            return 500, FAULT.format(code, text)
        if action == "GetStatusInfo":
            return ok([("NewConnectionStatus", self.args.status),
                       ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "100")])
        if action == "GetExternalIPAddress":
            return ok([("NewExternalIPAddress", self.args.external_ip)])
        key = (values.get("NewProtocol", ""), values.get("NewExternalPort", ""))
        if action == "AddPortMapping":
            if self.args.permanent_only and values.get("NewLeaseDuration") != "0":
                return fault(725, "OnlyPermanentLeasesSupported")
            with self.lock:
                self.mappings[key] = (values.get("NewInternalClient", ""),
                                      values.get("NewInternalPort", ""),
                                      values.get("NewPortMappingDescription", ""),
                                      values.get("NewLeaseDuration", ""))
            return ok()
        if action == "GetSpecificPortMappingEntry":
            with self.lock:
                entry = self.mappings.get(key)
            if entry is None:
                return fault(714, "NoSuchEntryInArray")
            return ok([("NewInternalPort", entry[1]), ("NewInternalClient", entry[0]),
                       ("NewEnabled", "1"), ("NewPortMappingDescription", entry[2]),
                       ("NewLeaseDuration", entry[3])])
        if action == "DeletePortMapping":
            with self.lock:
                found = self.mappings.pop(key, None)
            return ok() if found else fault(714, "NoSuchEntryInArray")
        return fault(401, "Invalid Action")

    def serve_ssdp(self, sock, http_port):
        while True:
            data, sender = sock.recvfrom(2048)
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH"):
                continue
            st = re.search(r"^ST:\s*(.*?)\s*$", text, re.I | re.M)
            st = st.group(1) if st else "upnp:rootdevice"
            self.log("msearch " + st)
            reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {st}\r\n"
                     "USN: uuid:{uuid}::{st}\r\nEXT:\r\nSERVER: Linux UPnP/1.1 scripted/1.0\r\n"
                     "LOCATION: http://{lan}:{port}/rootDesc.xml\r\n\r\n").format(
                         st=st, uuid=UUID, lan=self.args.lan_ip, port=http_port)
            sock.sendto(reply.encode("latin-1"), sender)


class Server(ThreadingHTTPServer):
    # HTTPServer looks its own name up in DNS, which would leave the namespaces.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def serve_natpmp(gateway, sock):
    epoch = 100
    last = None
    while True:
        data, sender = sock.recvfrom(64)
        if len(data) == 2 and data == b"\x00\x00":
            gateway.log("natpmp address")
            reply = struct.pack("!BBHI4s", 0, 128, 0, epoch,
                                socket.inet_aton(gateway.args.external_ip))
        elif len(data) == 12 and data[0] == 0 and data[1] in (1, 2):
            private, public, lifetime = struct.unpack("!HHI", data[4:12])
            gateway.log("natpmp map %s %d %d %d" % ("UDP" if data[1] == 1 else "TCP", private,
                                                    public, lifetime))
            reply = struct.pack("!BBHIHHI", 0, 128 + data[1], 0, epoch, private,
                                public if lifetime else 0, lifetime)
        else:
            continue
        # First the answer before, once more: the late answer to a
        # retransmission, arriving while the client waits on its next request.
        if last is not None:
            sock.sendto(last, sender)
        sock.sendto(reply, sender)
        last = reply


def handler_for(gateway):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type='text/xml; charset="utf-8"'):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.reply(200, DESCRIPTION.format(uuid=UUID, service=IP_CONNECTION))
            else:
                self.reply(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            soap_action = self.headers.get("SOAPAction", "").strip('"')
            action = soap_action.rsplit("#", 1)[-1]
            values = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            status, inner = gateway.act(action, values)
            self.reply(status, ENVELOPE.format(inner))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lan-ip", required=True)
    parser.add_argument("--external-ip", default="11.0.0.1")
    parser.add_argument("--status", default="Connected")
    parser.add_argument("--permanent-only", action="store_true")
    parser.add_argument("--natpmp-late", action="store_true")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    gateway = Gateway(args)

    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("", SSDP_PORT))
    membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(args.lan_ip))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)

    server = Server((args.lan_ip, 0), handler_for(gateway))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=gateway.serve_ssdp, args=(ssdp, port), daemon=True).start()
    if args.natpmp_late:
        natpmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        natpmp.bind((args.lan_ip, 5351))
        threading.Thread(target=serve_natpmp, args=(gateway, natpmp), daemon=True).start()
    print("ready %d" % port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
