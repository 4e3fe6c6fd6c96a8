import { type KeyboardEvent, useState } from "react";

export interface ChoiceOption<T extends string> {
  value: T;
  label: string;
}

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
const KEYBOARD_KEYS = new Set([...Object.keys(STEPS), "Tab", " "]);

// A segmented control that is one radio group: one Tab stop, the arrows move
// the choice. The arrows are handled here because WebKit, moving the focus
// itself, leaves the newly chosen option without its focus ring. Nor does it
// ring an option the script focused after a mouse click: the group keeps
// its own mark of the keyboard for the stylesheet until the next pointer.
export function SegmentedChoice<T extends string>({
  name,
  options,
  value,
  onChoose,
  labelledBy,
  label,
  className = "",
}: {
  name: string;
  options: readonly ChoiceOption<T>[];
  value: T;
  onChoose: (value: T) => void;
  labelledBy?: string;
  label?: string;
  className?: string;
}) {
  const [keyboard, setKeyboard] = useState(false);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (KEYBOARD_KEYS.has(event.key)) setKeyboard(true);
    const step = STEPS[event.key];
    if (step === undefined) return;
    const inputs = [...event.currentTarget.querySelectorAll<HTMLInputElement>("input[type=radio]")];
    const at = inputs.indexOf(event.target as HTMLInputElement);
    if (at < 0) return;
    event.preventDefault();
    const next = (at + step + inputs.length) % inputs.length;
    inputs[next].focus();
    onChoose(options[next].value);
  };

  return (
    <div
      role="radiogroup"
      aria-labelledby={labelledBy}
      aria-label={label}
      className={`opts ${className}`}
      data-keyboard={keyboard ? "" : undefined}
      onKeyDown={onKeyDown}
      onPointerDown={() => setKeyboard(false)}
    >
      {options.map((option) => (
        <label key={option.value} className="opt">
          <input
            type="radio"
            className="sr-only"
            name={name}
            value={option.value}
            checked={value === option.value}
            onChange={() => onChoose(option.value)}
          />
          {option.label}
        </label>
      ))}
    </div>
  );
}
