-- The archive tables, shared with the archive's other programs.
--
-- Column types are the table engine's: ALPHA(n) text of at most n characters,
-- SHORT 16-bit and LONG 32-bit integer, AUTOINC the key that the table assigns on
-- insert, MEMO(n) text of any length, LOGICAL, DATE, TIME, DATETIME, FLOAT.
-- NOCASE("column") makes an index field case-insensitive (ASCII letters only).
-- Index names are "<table>/<index>"; the engine opens tables on the part after "/".
-- Every table has an AUTOINC column, the key that never changes for a row.

CREATE TABLE "DICPAT.DB" (
    "Patnr" AUTOINC,
    "Name" ALPHA(30),
    "Id" ALPHA(30),
    "Vorname" ALPHA(30),
    "Geburtstag" DATE,
    "Geschlecht" ALPHA(1),
    "Adresse" ALPHA(50),
    "Info" MEMO(32),
    "Status" SHORT,
    "Bemerkung" ALPHA(120),
    "Isdn" SHORT,
    "Bearbeitet" SHORT,
    "Status1" SHORT,
    "Status2" SHORT,
    "Status3" SHORT,
    "Datum" DATE,
    "Befund" MEMO(32),
    "Frei1" ALPHA(50),
    "Frei2" ALPHA(50),
    "Datum2" DATE,
    "Gruppe" LONG,
    "Gruppe2" LONG,
    "InfoPfad" ALPHA(100),
    "Gesperrt" LOGICAL,
    "Info2" ALPHA(40),
    "Info3" ALPHA(40),
    "Info4" ALPHA(40),
    "Flag1" LOGICAL,
    "Flag2" LOGICAL,
    "Flag3" LOGICAL,
    "Flag4" LOGICAL,
    "Level" LONG,
    "SendeStatus" LONG,
    "AnzahlStudien" LONG,
    "AnzahlSerien" LONG,
    "AnzahlBilder" LONG,
    "BirthTime" TIME,
    "NumPatRelStu" LONG,
    "NumPatRelSer" LONG,
    "NumPatRelIma" LONG,
    "InsertDate" DATE,
    "InsertTime" TIME,
    "Owner" ALPHA(16),
    "Priv" ALPHA(12),
    "RisId" ALPHA(32),
    "RisId2" ALPHA(32)
);
-- PatTableIndex1 (Patnr, primary, unique) is the AUTOINC key itself.
CREATE INDEX "DICPAT.DB/Stats" ON "DICPAT.DB"
    ("Isdn", "Bearbeitet", "Status1", "Status2", "Status3", "Status", "Datum");
CREATE INDEX "DICPAT.DB/PatDatum" ON "DICPAT.DB" ("Datum" DESC, "Patnr" DESC);
CREATE INDEX "DICPAT.DB/PatIsdn" ON "DICPAT.DB" ("Isdn");
CREATE INDEX "DICPAT.DB/PatId" ON "DICPAT.DB" (NOCASE("Id"));
CREATE INDEX "DICPAT.DB/PatNa" ON "DICPAT.DB" (NOCASE("Name"), NOCASE("Vorname"));

CREATE TABLE "DICSTUD.DB" (
    "Vnr" AUTOINC,
    "Zugriffsnummer" ALPHA(20),
    "Patnr" LONG,
    "Id" ALPHA(20),
    "Beschreibung" ALPHA(50),
    "Arzt" ALPHA(50),
    "Datum" DATE,
    "Stationsname" ALPHA(30),
    "Zeit" TIME,
    "Frei1" ALPHA(50)
);
-- The studies of a patient, and a study by its Study Instance UID.
CREATE INDEX "DICSTUD.DB/Patnr" ON "DICSTUD.DB" ("Patnr");
CREATE INDEX "DICSTUD.DB/Frei1" ON "DICSTUD.DB" ("Frei1");

CREATE TABLE "DICBILD.DB" (
    "BildNr" AUTOINC,
    "bilddatum" DATE,
    "bemerkung" ALPHA(50),
    "bildname" ALPHA(80),
    "Patnr" LONG,
    "Vnr" LONG,
    "kleinbild" ALPHA(40),
    "Seriesnumber" ALPHA(25),
    "Befund" MEMO(32),
    "Frei1" ALPHA(50),
    "Datum2" DATE,
    "bildmemo" MEMO(10)
);
-- The images of a study, and an image of a study by its name (case-insensitive).
CREATE INDEX "DICBILD.DB/bivnr" ON "DICBILD.DB" ("Vnr");
CREATE INDEX "DICBILD.DB/VnrBildname" ON "DICBILD.DB" ("Vnr", NOCASE("bildname"));

CREATE TABLE "dicomqueue.DB" (
    "Alias" ALPHA(30),
    "Erledigt Zeit" DATETIME,
    "Sende Zeit" DATETIME,
    "Letzter Versuch Zeit" DATETIME,
    "MessageLog" MEMO(240),
    "Dateiliste" MEMO(240),
    "Intervall" FLOAT,
    "Ae-title" ALPHA(16),
    "Port" LONG,
    "Host" ALPHA(20),
    "Max. Versuche" LONG,
    "Jobnummer" AUTOINC,
    "Beschreibung" ALPHA(255),
    "Prioritaet" LONG,
    "Patient" ALPHA(255),
    "Status" ALPHA(40),
    "Versuche" LONG,
    "Fehler" LONG,
    "Statustext" ALPHA(255)
);

CREATE TABLE "Station.DB" (
    "AE-Title" ALPHA(16),
    "Host" ALPHA(32),
    "Port" LONG,
    "Alias" ALPHA(32),
    "DataSize" LONG,
    "Blocksize" LONG,
    "Nur senden" LOGICAL,
    "Nur Empfang" LOGICAL,
    "Id" AUTOINC,
    "Empfangjob" LONG,
    "Frei1" LONG,
    "Text1" ALPHA(255),
    "Text2" ALPHA(255)
);
CREATE INDEX "Station.DB/ae" ON "Station.DB" (NOCASE("AE-Title"));

-- The archive keeps picture data of an image here; the recovery never opens it.
CREATE TABLE "pic.DB" (
    "PicNr" AUTOINC,
    "BildNr" LONG,
    "Bild" MEMO(0)
);
CREATE INDEX "pic.DB/BildNr" ON "pic.DB" ("BildNr");
