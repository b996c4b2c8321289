"""The talk tests' GB28181 camera answers: the device tests' camera, extended so that it answers
the server's Broadcast notification with its own INVITE offering PCMA audio on a port the test
listens on (UDP), or over TCP with "setup:active" (the camera connects to the port of the
server's answer); then it ACKs the answer and waits for the server's BYE. silent: it answers
the notification with its 200 and nothing more."""
import re

BROADCAST = """  <label id="Broadcast"/>
  <send retrans="500">
    <![CDATA[
      INVITE sip:34020000002000000001@3402000000 SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
      From: <sip:[device]@3402000000>;tag=[pid]talk[call_number]
      To: <sip:34020000002000000001@3402000000>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:[device]@[local_ip]:[local_port]>
      Content-Type: APPLICATION/SDP
      Max-Forwards: 70
      User-Agent: IP Camera
      Subject: [channel]:0100000001,34020000002000000001:0
      Content-Length: [len]

v=0
o=[channel] 0 0 IN IP4 127.0.0.1
s=Talk
c=IN IP4 127.0.0.1
t=0 0
m=audio @PORT@ @PROTO@ 8
a=sendonly
a=rtpmap:8 PCMA/8000
@SETUP@y=0100000001
f=v/////a/1/8/1
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK sip:34020000002000000001@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
      From: <sip:[device]@3402000000>;tag=[pid]talk[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <nop next="end"/>
"""


def with_talk(port=9, tcp=False, silent=False):
    """The rewrite of the answers scenario for GbCamera(answers=...)."""
    def rewrite(text):
        q = '<ereg regexp="&lt;CmdType&gt;Catalog&lt;/CmdType&gt;" search_in="body" assign_to="q_Catalog"/>'
        assert q in text
        text = text.replace(q, q + '\n      <ereg regexp="&lt;CmdType&gt;Broadcast&lt;/CmdType&gt;" '
                                   'search_in="body" assign_to="q_Broadcast"/>')
        text = text.replace('q_DeviceStatus,q_Catalog"/>', 'q_DeviceStatus,q_Catalog,q_Broadcast"/>')
        catalog = '<nop next="Catalog" test="q_Catalog"/>'
        text = text.replace(catalog, catalog + "\n  " + ('<nop next="end" test="q_Broadcast"/>' if silent else
                                                         '<nop next="Broadcast" test="q_Broadcast"/>'))
        branch = (BROADCAST.replace("@PORT@", str(port)).replace("@PROTO@", "TCP/RTP/AVP" if tcp else "RTP/AVP")
                  .replace("@SETUP@", "a=setup:active\r\na=connection:new\r\n" if tcp else ""))
        return text.replace('  <label id="invite"/>', branch + '  <label id="invite"/>')
    return rewrite


def talk_answer_port(cam_text):
    """The audio port of the server's 200 to the camera's talk INVITE (where a TCP camera
    connects), or None before it came."""
    at = cam_text.rfind("s=Talk")
    if at < 0:
        return None
    m = re.search(r"SIP/2\.0 200 OK.*?\r?\nm=audio (\d+) ", cam_text[at:], re.S)
    return int(m.group(1)) if m else None
