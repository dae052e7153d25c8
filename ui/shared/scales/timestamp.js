// @ts-check
// The 7-byte date and time that scales put in their frames (year low byte first, then month,
// day, hours, minutes, seconds), as local text without a zone.
import { uint16le } from "../bytes.js";

const pad = (value) => String(value).padStart(2, "0");

function daysInMonth(year, month) {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

export function scaleTimestamp(bytes, offset) {
  if (!bytes || !Number.isInteger(offset) || offset < 0 || bytes.length < offset + 7) return null;
  const year = uint16le(bytes, offset);
  const [month, day, hour, minute, second] = bytes.slice(offset + 2, offset + 7);
  if (!(year >= 1582 && year <= 9999) || month < 1 || month > 12) return null;
  if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) return null;
  return `${year}-${pad(month)}-${pad(day)}T${pad(hour)}:${pad(minute)}:${pad(second)}`;
}
