#!/usr/bin/python3
"""The indexer a user would write instead: pydicom and Python's sqlite3.

    pydicom_indexer.py PIC_FOLDER DATABASE

Reads every i*.000 file below PIC_FOLDER up to its pixel data, finds or inserts its
patient, study and image rows, and commits after every image. The database gets the
same journal settings as dbrecover's (WAL, synchronous=NORMAL). Prints the number of
files, images added and images skipped.
"""
import os
import sqlite3
import sys

import pydicom


def main():
    root, path = sys.argv[1], sys.argv[2]
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.executescript("""
        CREATE TABLE IF NOT EXISTS patient (id INTEGER PRIMARY KEY, pid TEXT, name TEXT,
                                            birth TEXT, sex TEXT);
        CREATE INDEX IF NOT EXISTS patient_pid ON patient (pid, name);
        CREATE TABLE IF NOT EXISTS study (id INTEGER PRIMARY KEY, patient INTEGER,
                                          uid TEXT, date TEXT, description TEXT);
        CREATE INDEX IF NOT EXISTS study_uid ON study (patient, uid);
        CREATE TABLE IF NOT EXISTS image (id INTEGER PRIMARY KEY, study INTEGER, name TEXT,
                                          series TEXT, modality TEXT);
        CREATE INDEX IF NOT EXISTS image_name ON image (study, name);
    """)
    files = added = skipped = 0
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            if not (name.lower().startswith("i") and name.lower().endswith(".000")):
                continue
            files += 1
            try:
                ds = pydicom.dcmread(os.path.join(folder, name), stop_before_pixels=True,
                                     force=True)
                pid = str(ds.get("PatientID", ""))
                pname = str(ds.get("PatientName", ""))
                uid = str(ds.get("StudyInstanceUID", ""))
            except Exception:
                continue
            cur = db.cursor()
            row = cur.execute("SELECT id FROM patient WHERE pid = ? AND name = ?",
                              (pid, pname)).fetchone()
            if row is None:
                cur.execute("INSERT INTO patient (pid, name, birth, sex) VALUES (?, ?, ?, ?)",
                            (pid, pname, str(ds.get("PatientBirthDate", "")),
                             str(ds.get("PatientSex", ""))))
                patient = cur.lastrowid
            else:
                patient = row[0]
            row = cur.execute("SELECT id FROM study WHERE patient = ? AND uid = ?",
                              (patient, uid)).fetchone()
            if row is None:
                cur.execute("INSERT INTO study (patient, uid, date, description) "
                            "VALUES (?, ?, ?, ?)",
                            (patient, uid, str(ds.get("StudyDate", "")),
                             str(ds.get("StudyDescription", ""))))
                study = cur.lastrowid
            else:
                study = row[0]
            row = cur.execute("SELECT id FROM image WHERE study = ? AND name = ?",
                              (study, name)).fetchone()
            if row is None:
                cur.execute("INSERT INTO image (study, name, series, modality) "
                            "VALUES (?, ?, ?, ?)",
                            (study, name, str(ds.get("SeriesInstanceUID", "")),
                             str(ds.get("Modality", ""))))
                added += 1
            else:
                skipped += 1
            db.commit()
    print(f"Files: {files}\nImages added to DB: {added}\nImages skipped: {skipped}")


if __name__ == "__main__":
    main()
