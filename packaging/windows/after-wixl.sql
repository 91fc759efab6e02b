-- What wixl (msitools) has no attribute for, set in its output by
-- scripts/package-windows with msibuild, one statement a line.
-- The public properties choose components: the program with its service
-- registration or without, and the voice launcher's Run entry.
UPDATE `Component` SET `Condition` = 'SERVICE<>"0"' WHERE `Component` = 'ProgramWithService'
UPDATE `Component` SET `Condition` = 'SERVICE="0"' WHERE `Component` = 'ProgramAlone'
UPDATE `Component` SET `Condition` = 'VOICE_AUTOSTART<>"0"' WHERE `Component` = 'VoiceAutostart'
-- The example settings: 64-bit (256), permanent (16: an uninstall leaves
-- them), never overwritten (128: installed only where no file is).
UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'ConfigToml'
UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'ChargeConf'
-- Public properties a command line may set also for the elevated part of a
-- per-machine install.
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICE;VOICE_AUTOSTART;INSTALLDIR' WHERE `Property` = 'SecureCustomProperties'
