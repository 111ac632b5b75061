#!/usr/bin/env python3
"""Writes the starting corpus of each fuzz target, from the tests' fixtures, into DIR/<target>/."""
import os
import sys

RULES = (
    '<Rule><enabled>true</enabled><Name>Mixed</Name><Action><type>Block</type></Action><Ports>80;443;1000-1002</Ports>'
    '<Targets>1.2.3.4;10.*.*.*;10.0.0.5-10.0.0.20;192.168.0.0/16;printer.lan</Targets></Rule>'
    '<Rule><enabled>true</enabled><Name>Apps</Name><Applicaitons>Curl; *fox ;fire*;ab*bc</Applicaitons>'
    '<Action><type>Proxy</type>p1</Action><Targets>*.glob.test;h?st.test;172.16.0.5-172.16.0.20</Targets></Rule>'
    '<Rule enabled="false"><Name>Off</Name><Action type="Direct"/></Rule>'
)
PROXY = ('<Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address>'
         '<Authentication><enabled>true</enabled><Username>u</Username><Password>p</Password></Authentication></Proxy>')
RESOLVE = ('<Options><Resolve><AutoModeDetection enabled="false" /><ViaProxy enabled="true" />'
           '<BlockNonATypes enabled="false" /><ExclusionList OnlyFromListMode="true">*.lan;a&amp;b</ExclusionList>'
           '<DnsUdpMode>2</DnsUdpMode></Resolve></Options>')
PROFILES = [
    '<ProxyProfile>' + RESOLVE + '<ProxyList>' + PROXY + '</ProxyList><RuleList>' + RULES + '</RuleList></ProxyProfile>',
    '<ProxyProfile><ProxyList><Proxy id="p1" type="SOCKS5"><Options/><Port>1080</Port><Address>h</Address></Proxy>'
    '</ProxyList><RuleList><Rule enabled="TRUE"><Name>r</Name><Action type="Direct"/></Rule></RuleList></ProxyProfile>',
    '<ProxyProfile><ProxyList /><RuleList><Rule><enabled>true</enabled><Chain><x/></Chain><Name>\n  a &amp; &lt;b&gt; \n'
    '</Name><Targets><![CDATA[ x<y ]]></Targets><Ports>   </Ports><Action type="Direct"/></Rule></RuleList></ProxyProfile>',
    '<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Wide</Name><Action><type>Block</type></Action>'
    '<Ports>1-65535</Ports><Targets>0.0.0.1-255.255.255.254</Targets></Rule></RuleList></ProxyProfile>',
    '<ProxyProfile><Options><Resolve/></Options><ProxyList/><RuleList/></ProxyProfile>',
]

# Query 0x1234 for WWW.Shop.TEST A IN with an EDNS OPT record.
DNS_QUERY = bytes([0x12, 0x34, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1, 3]) + b'WWW' + bytes([4]) + b'Shop' + bytes([4]) + \
    b'TEST' + bytes([0, 0, 1, 0, 1]) + bytes([0, 0, 0x29, 0x10, 0, 0, 0, 0, 0, 0, 0])
# A frame body: call receiveProfile:: with one data value.
FRAME = bytes([0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 16]) + b'receiveProfile::' + bytes([1, 0x04, 0, 0, 0, 2]) + b'ab'
MESSAGES = [
    (1, '{"level":2,"date":"2024-03-05T06:07:08Z","message":"m","functionName":"f","fileName":"x","lineNumber":1}'),
    (2, '[{"id":"0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B","source":"curl","destination":"d:1","proxy":"p:2",'
        '"status":"failed","bytesIn":0,"bytesOut":0,"startTime":"2024-03-05T06:07:08Z","ruleName":"r"}]'),
    (3, '{"id":"0f8e7d6c-5b4a-4938-8271-605f4e3d2c1b","timestamp":"2024-03-05T06:07:08Z","kind":"forwarded",'
        '"transport":"tcp","appName":"a","detail":"d","qtype":1}'),
    (5, '{"transport":"socks5","endpoint":"127.0.0.1:1080","succeeded":true,"detail":"SOCKS5 CONNECT succeeded",'
        '"targetHost":"probe.test","targetPort":443,"socks5AddressType":"domain"}'),
    (7, '{"hostname":"www.example.test","port":443,"appName":"curl","runProxyProbe":true}'),
    (8, '{"timestamp":"2024-03-05T06:07:08Z","status":"failed","hostname":"x.test","port":80,"action":"unavailable",'
        '"usesRemoteDNS":false,"summary":"No active profile","detail":"d"}'),
]
# Peer bytes: method 00 then a CONNECT success with an IPv4 bound address; method 02, auth ok,
# a domain reply; a refusal. The last bytes are the options (port, then three flags).
SOCKS5 = [
    bytes([5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90]) + bytes([1, 187, 0, 0, 0]),
    bytes([5, 2, 1, 0, 5, 0, 0, 3, 4]) + b'host' + bytes([0, 80]) + b'user\\\npass\\\n' + bytes([1, 187, 0, 1, 1]),
    bytes([5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0]) + bytes([0, 80, 0, 0, 0]),
]


def client_hello(name):
    """A TLS ClientHello record with a server name and one other extension."""
    n = name.encode()
    sni = bytes([0, 0]) + (len(n) + 5).to_bytes(2, 'big') + (len(n) + 3).to_bytes(2, 'big') + bytes([0]) + \
        len(n).to_bytes(2, 'big') + n
    ext = bytes([0, 10, 0, 4, 0, 2, 0, 0x1d]) + sni
    body = bytes([3, 3]) + bytes(32) + bytes([0]) + bytes([0, 2, 0x13, 0x01]) + bytes([1, 0]) + \
        len(ext).to_bytes(2, 'big') + ext
    handshake = bytes([1]) + len(body).to_bytes(3, 'big') + body
    return bytes([0x16, 3, 1]) + len(handshake).to_bytes(2, 'big') + handshake


FIRST_BYTES = [
    client_hello('www.shop.test'),
    b'GET /a HTTP/1.1\r\nUser-Agent: x\r\nHost: www.shop.test:8080\r\n\r\n',
]


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main(root):
    for i, profile in enumerate(PROFILES):
        write(os.path.join(root, 'profile_reader'), f'profile{i}', profile)
        flows = '\\\n10.0.0.5\\\n443\\\ncurl\\\nwww.glob.test\\\n'
        write(os.path.join(root, 'rule_matching'), f'profile{i}', profile + flows)
        write(os.path.join(root, 'capture_compile'), f'profile{i}', profile + '\\\n' + 'x' * 16)
    write(os.path.join(root, 'dns_query'), 'query', DNS_QUERY)
    for i, data in enumerate(FIRST_BYTES):
        write(os.path.join(root, 'first_bytes'), f'start{i}', data)
    write(os.path.join(root, 'ipc_messages'), 'frame', bytes([0]) + FRAME)
    for kind, text in MESSAGES:
        write(os.path.join(root, 'ipc_messages'), f'message{kind}', bytes([kind]) + text.encode())
    for i, data in enumerate(SOCKS5):
        write(os.path.join(root, 'socks5_reply'), f'peer{i}', data)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'corpus')
