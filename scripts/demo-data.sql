-- Sample users for the demo source database.
--   alice    three networks, channels, receipts, push subscriptions (two without a network)
--   bob      two networks; the demo reverse-migrates him keeping "libera"
--   carol    one network with message history and a device certificate
--   user01..user12  small users for a batch
-- The secrets are made-up demo values; brindle never prints them.
CREATE FUNCTION demo_user(name text, networks text[], with_user_subscriptions boolean) RETURNS void AS $$
DECLARE
  uid int;
  nid int;
  net text;
  i int := 0;
BEGIN
  INSERT INTO "User" (username, password, nick, realname, max_networks)
  VALUES (name, '$2a$10$demo-password-hash-' || name, name, initcap(name) || ' Example', 10)
  RETURNING id INTO uid;
  FOREACH net IN ARRAY networks LOOP
    i := i + 1;
    INSERT INTO "Network" ("user", name, addr, nick, pass, sasl_mechanism, sasl_plain_username,
                           sasl_plain_password, enabled)
    VALUES (uid, NULLIF(net, ''), CASE net WHEN 'libera' THEN 'ircs://irc.libera.chat:6697'
                                           WHEN 'oftc' THEN 'ircs://irc.oftc.net:6697'
                                           ELSE 'irc+insecure://irc.example.org:6667' END,
            name, 'demo-server-pass', CASE WHEN net = 'libera' THEN 'PLAIN'::sasl_mechanism END,
            CASE WHEN net = 'libera' THEN name END, CASE WHEN net = 'libera' THEN 'demo-sasl-pass' END,
            i < 3)
    RETURNING id INTO nid;
    INSERT INTO "Channel" (network, name, key, detached)
    SELECT nid, '#' || coalesce(NULLIF(net, ''), 'example') || '-' || g, CASE WHEN g = 2 THEN 'demo-key' END, g % 3 = 0
    FROM generate_series(1, 2 + i) g;
    INSERT INTO "ReadReceipt" (network, target, timestamp)
    SELECT nid, '#' || coalesce(NULLIF(net, ''), 'example') || '-' || g,
           timestamptz '2024-05-01 12:00:00.123456+00' + g * interval '1 hour'
    FROM generate_series(1, 2) g;
    INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid)
    VALUES (nid, '#' || coalesce(NULLIF(net, ''), 'example') || '-1', 'laptop', 'msg-' || nid),
           (nid, '#' || coalesce(NULLIF(net, ''), 'example') || '-1', '', 'msg-' || nid || '-any');
    INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", network, endpoint, key_vapid, key_auth, key_p256dh)
    VALUES ('2024-03-01 08:00:00+00', '2024-04-01 08:00:00+00', uid, nid,
            'https://push.example.com/' || name || '/' || i, 'demo-vapid', 'demo-auth', 'demo-p256dh');
  END LOOP;
  IF with_user_subscriptions THEN
    INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", network, endpoint, key_vapid, key_auth, key_p256dh)
    SELECT '2024-02-01 08:00:00+00', '2024-02-02 08:00:00+00', uid, NULL,
           'https://push.example.com/' || name || '/device-' || g, 'demo-vapid', 'demo-auth', 'demo-p256dh'
    FROM generate_series(1, 2) g;
  END IF;
END
$$ LANGUAGE plpgsql;

SELECT demo_user('alice', ARRAY['libera', 'oftc', ''], true);
SELECT demo_user('bob', ARRAY['oftc', 'libera'], true);
SELECT demo_user('carol', ARRAY['libera'], false);
SELECT demo_user('user' || lpad(g::text, 2, '0'), ARRAY['libera'], false) FROM generate_series(1, 12) g;

-- carol's message history and a device certificate.
INSERT INTO "MessageTarget" (network, target)
SELECT n.id, '#libera-' || g FROM "Network" n JOIN "User" u ON n."user" = u.id, generate_series(1, 2) g
WHERE u.username = 'carol';
INSERT INTO "Message" (target, raw, time, sender, text)
SELECT mt.id, ':friend!f@example PRIVMSG ' || mt.target || ' :hello ' || g,
       timestamptz '2024-05-01 00:00:00+00' + g * interval '1 minute', 'friend', 'hello ' || g
FROM "MessageTarget" mt, generate_series(1, 250) g;
INSERT INTO "DeviceCertificate" ("user", label, fingerprint, last_used, last_ip)
SELECT id, 'phone', sha256('carol-phone'), timestamptz '2024-05-02 08:00:00+00', '192.0.2.7'
FROM "User" WHERE username = 'carol';

DROP FUNCTION demo_user(text, text[], boolean);
