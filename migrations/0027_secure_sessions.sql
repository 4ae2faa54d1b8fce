-- Everybody signs in once more, over the secure channel.
DELETE FROM sessions;
DELETE FROM tv_device_sessions;
