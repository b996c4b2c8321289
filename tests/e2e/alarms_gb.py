"""The alarm tests' and benchmark's GB28181 camera answers: the device tests' camera, extended
so that after the 200 to the server's alarm SUBSCRIBE it keeps alive once (the server then holds
the device's alarm flag) and sends a burst of alarms of one of its channels, each after the
answer to the one before."""

# A MESSAGE of the camera's, its body follows.
MESSAGE = """  <send retrans="500">
    <![CDATA[
      MESSAGE sip:34020000002000000001@3402000000 SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];rport;branch=[branch]
      From: <sip:[device]@3402000000>;tag=[pid]alm[call_number]
      To: <sip:34020000002000000001@3402000000>
      Call-ID: [call_id]
      CSeq: [cseq] MESSAGE
      Content-Type: Application/MANSCDP+xml
      Max-Forwards: 70
      Content-Length: [len]

<?xml version="1.0" encoding="GB2312"?>
"""

ALARMS = """  <label id="alarms"/>
  <pause milliseconds="1000"/>
@MESSAGE@<Notify>
<CmdType>Keepalive</CmdType>
<SN>[cseq]</SN>
<DeviceID>[device]</DeviceID>
<Status>OK</Status>
</Notify>
    ]]>
  </send>
  <recv response="200"/>
  <nop>
    <action>
      <assign assign_to="k" value="0"/>
    </action>
  </nop>
  <label id="alarm"/>
@MESSAGE@<Notify>
<CmdType>Alarm</CmdType>
<SN>[cseq]</SN>
<DeviceID>@CHANNEL@</DeviceID>
<AlarmPriority>1</AlarmPriority>
<AlarmMethod>5</AlarmMethod>
<AlarmTime>2026-01-02T03:04:05</AlarmTime>
<AlarmDescription>motion at the gate</AlarmDescription>
<Longitude>121.5</Longitude>
<Latitude>31.25</Latitude>
<Info>
<AlarmType>2</AlarmType>
<AlarmTypeParam>
<EventType>1</EventType>
</AlarmTypeParam>
</Info>
</Notify>
    ]]>
  </send>
  <recv response="200"/>
  <nop>
    <action>
      <add assign_to="k" value="1"/>
      <test assign_to="again" variable="k" compare="less_than" value="@BURST@"/>
    </action>
  </nop>
  <nop next="alarm" test="again"/>
  <nop next="end"/>
"""


def with_alarms(channel, burst):
    """The rewrite of the answers scenario for GbCamera(answers=...)."""
    def rewrite(text):
        subscribe = '<recv request="SUBSCRIBE" optional="true" next="subscribed"/>'
        assert subscribe in text
        text = text.replace(subscribe, '<recv request="SUBSCRIBE" optional="true" next="subscribed">\n'
                            '    <action>\n      <ereg regexp="&lt;CmdType&gt;Alarm&lt;/CmdType&gt;" search_in="body" '
                            'assign_to="q_Alarm"/>\n    </action>\n  </recv>')
        at = text.index('<label id="subscribed"/>')
        end = text.index('<nop next="end"/>', at)
        text = text[:end] + '<nop next="alarms" test="q_Alarm"/>\n  ' + text[end:]
        alarms = ALARMS.replace("@MESSAGE@", MESSAGE).replace("@CHANNEL@", channel).replace("@BURST@", str(burst))
        return text.replace('  <label id="strayBye"/>', alarms + '  <label id="strayBye"/>')
    return rewrite
